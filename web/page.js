// The page: images chosen or dropped become rows, read in the background, shown in the list,
// kept in order and filtered, and saved, copied or printed as the console tool's record.
import { speakNow } from "./announce.js";
import { drawList, rowSettled, showName, showRows, startList } from "./list.js";
import { EMPTY, PENDING, UNREADABLE, outcomeText } from "./outcomes.js";
import {
    GROUPS_AT_ONCE,
    filesFromDrop,
    filesFromPicker,
    newQueue,
    readQueue,
    startAnalysis,
} from "./reading.js";
import { PRINT_MOST, copiedLine, logLine, printNote, printSummary, savedNotice } from "./record.js";
import { inSteps, sortInSteps } from "./steps.js";
import { comparePaths, needleOf, plural, rowMatches, rowOrder, summaryText } from "./view.js";

// While images are read, a sort or the filter is kept up at most this often (and never more
// than a fifth of the time), so that reading goes on.
const RESORT_PAUSE_MS = 250;
// Typing in the filter is taken up once it pauses.
const FILTER_PAUSE_MS = 200;

const page = {
    filePicker: document.getElementById("file-picker"),
    folderPicker: document.getElementById("folder-picker"),
    chooseFiles: document.getElementById("choose-files"),
    chooseFolder: document.getElementById("choose-folder"),
    saveLog: document.getElementById("save-log"),
    copyShown: document.getElementById("copy-shown"),
    clear: document.getElementById("clear"),
    filter: document.getElementById("filter"),
    progress: document.getElementById("progress"),
    summary: document.getElementById("summary"),
    announcer: document.getElementById("announcer"),
    notice: document.getElementById("notice"),
    printNote: document.getElementById("print-note"),
    results: document.getElementById("results-heading"),
    table: document.getElementById("results"),
    printSummary: document.getElementById("print-summary"),
    printRows: document.getElementById("print-rows"),
    dropZone: document.getElementById("drop-zone"),
    moduleError: document.getElementById("module-error"),
};

// What the summary counts: outcomes, empty files, and images damaged or cut short.
function newCounts() {
    return { found: 0, "not-found": 0, "read-error": 0, empty: 0, damaged: 0, cut: 0 };
}

// rows: every image so far, in the order shown. view: the rows the filter lets through, in
// that order. queue: rows waiting to be read. known: the row shown for each path, for telling
// a file chosen twice.
const state = {
    rows: [],
    view: [],
    filter: "",
    viewStale: false,
    orderChanged: false,
    refreshing: false,
    queue: newQueue(),
    known: new Map(),
    listing: 0,
    adding: Promise.resolve(),
    groupsReading: 0,
    generation: 0,
    counts: newCounts(),
    done: 0,
    sortKey: null,
    ascending: true,
    lastSortEnd: 0,
    lastSortCost: 0,
    renderPending: false,
    started: 0,
    announced: "",
    lastAnnounced: 0,
};

// ---- the view: order and filter -----------------------------------------------------------------

// The order and the filter are worked out in steps; meanwhile the list shows what it showed.
// Whatever changes meanwhile (results, rows, a new sort or filter) is taken up by another
// round.
async function refreshView() {
    if (state.refreshing) {
        return;
    }
    state.refreshing = true;
    const generation = state.generation;
    try {
        while ((state.orderChanged || state.viewStale) && generation === state.generation) {
            const started = performance.now();
            if (state.orderChanged && state.sortKey !== null) {
                state.orderChanged = false;
                const key = state.sortKey;
                const ascending = state.ascending;
                const count = state.rows.length;
                const sorted = await sortInSteps(state.rows.slice(), rowOrder(key, ascending));
                if (generation !== state.generation) {
                    return;
                }
                if (key !== state.sortKey || ascending !== state.ascending) {
                    continue;
                }
                // Rows added while they were sorted come after, until the next round.
                for (let i = count; i < state.rows.length; i += 1) {
                    sorted.push(state.rows[i]);
                }
                state.orderChanged = state.orderChanged || sorted.length > count;
                state.rows = sorted;
                state.viewStale = true;
            }
            state.orderChanged = state.orderChanged && state.sortKey !== null;
            state.viewStale = false;
            const needle = state.filter;
            const rows = state.rows;
            let view = rows;
            if (needle !== "") {
                view = [];
                await inSteps(rows.length, (from, to) => {
                    for (let i = from; i < to; i += 1) {
                        if (rowMatches(rows[i], needle)) {
                            view.push(rows[i]);
                        }
                    }
                });
                if (generation !== state.generation) {
                    return;
                }
                // Rows added meanwhile, or a new filter: another round.
                state.viewStale = state.viewStale || needle !== state.filter || rows !== state.rows;
            }
            state.view = view;
            showRows(view);
            document.body.dataset.filter = needle;
            state.lastSortEnd = performance.now();
            state.lastSortCost = state.lastSortEnd - started;
        }
    } finally {
        state.refreshing = false;
        if (generation === state.generation) {
            render();
        }
    }
}

// The rows just added show at once, in whatever order, until the view is worked out again.
function showAddedRows() {
    if (state.filter === "") {
        state.view = state.rows;
        showRows(state.view);
    } else {
        state.viewStale = true;
    }
}

// ---- drawing ------------------------------------------------------------------------------------

function finished() {
    return (
        state.rows.length > 0 &&
        state.done === state.rows.length &&
        state.listing === 0 &&
        !state.refreshing &&
        !state.orderChanged &&
        !state.viewStale
    );
}

function currentSummary() {
    const text = summaryText({
        counts: state.counts,
        total: state.rows.length,
        done: state.done,
        shown: state.view.length,
        filtering: state.filter !== "",
    });
    if (state.listing === 0) {
        return text;
    }
    const listing = `Listing ${plural(state.listing, "file", "files")}\u2026`;
    return state.rows.length === 0 ? listing : `${text} ${listing}`;
}

function renderSummary() {
    const total = state.rows.length;
    const counts = state.counts;
    const text = currentSummary();
    page.summary.textContent = text;
    page.progress.max = Math.max(total, 1);
    page.progress.value = state.done;
    page.progress.hidden = state.done === total && state.listing === 0;
    page.saveLog.disabled = counts.found + counts["not-found"] === 0;
    page.copyShown.disabled = state.view.length === 0;
    page.clear.disabled = total === 0;
    const done = finished();
    const busy = !done && (total > 0 || state.listing > 0);
    document.body.dataset.state = done ? "done" : busy ? "reading" : "empty";
    if (done && state.started !== 0) {
        document.body.dataset.elapsedMs = String(Math.round(performance.now() - state.started));
        state.started = 0;
    }
    const now = performance.now();
    if (speakNow(text, state.announced, state.lastAnnounced, now, busy)) {
        page.announcer.textContent = text;
        state.announced = text;
        state.lastAnnounced = now;
    } else if (text !== state.announced) {
        scheduleRender();
    }
    const note = printNote(state.view.length);
    page.printNote.hidden = note === "";
    page.printNote.textContent = note;
}

// Drawn once per frame at most, however fast results come: the summary, the rows in view,
// and their order when a sort or the filter has changed it.
function render() {
    if ((state.orderChanged || state.viewStale) && !state.refreshing) {
        const reading = state.done < state.rows.length;
        const pause = Math.max(RESORT_PAUSE_MS, 4 * state.lastSortCost);
        if (!reading || performance.now() - state.lastSortEnd >= pause) {
            refreshView();
        } else {
            scheduleRender();
        }
    }
    drawList();
    renderSummary();
}

function scheduleRender() {
    if (!state.renderPending) {
        state.renderPending = true;
        requestAnimationFrame(() => {
            state.renderPending = false;
            render();
        });
    }
}

// ---- reading ------------------------------------------------------------------------------------

function count(outcome, check) {
    state.counts[outcome.kind] += 1;
    if (outcome === EMPTY) {
        state.counts.empty += 1;
    }
    if (check !== null && check.kind in state.counts) {
        state.counts[check.kind] += 1;
    }
    state.done += 1;
}

function settle(row, outcome, check = null) {
    row.file = null;
    if (row.generation !== state.generation) {
        return; // cleared meanwhile
    }
    row.outcome = outcome;
    row.check = check;
    count(outcome, check);
    if (state.sortKey === "version") {
        state.orderChanged = true;
    }
    if (state.filter !== "") {
        state.viewStale = true;
    }
    rowSettled(row);
    // The last result is shown at once, not a frame later.
    if (state.done === state.rows.length) {
        render();
    } else {
        scheduleRender();
    }
}

function startReading(rows) {
    const queue = state.queue;
    if (queue.next === queue.rows.length) {
        state.queue = newQueue(rows);
    } else {
        for (const row of rows) {
            queue.rows.push(row);
        }
    }
    while (state.groupsReading < GROUPS_AT_ONCE && state.queue.next < state.queue.rows.length) {
        state.groupsReading += 1;
        readQueue(state.queue, settle).finally(() => {
            state.groupsReading -= 1;
        });
    }
}

function tell(text) {
    page.notice.textContent = text;
    page.notice.hidden = text === "";
}

// The same file chosen again: the same path, size and time of change as a row shown.
function alreadyShown(entry) {
    const shown = state.known.get(entry.path);
    return (
        shown !== undefined &&
        entry.file !== null &&
        shown.size === entry.file.size &&
        shown.modified === entry.file.lastModified
    );
}

// Files from one choice or drop, each with the path to show: they are shown in path order
// after those already there. One choice is taken up after the other.
function addFiles(entries) {
    state.adding = state.adding.then(() => addEntries(entries));
}

async function addEntries(entries) {
    if (entries.length === 0) {
        tell(
            "No files came with that choice: the folder is empty, or the browser left out " +
                "every file in it (see the note on names above).",
        );
        return;
    }
    const generation = state.generation;
    state.listing = entries.length;
    scheduleRender();
    const fresh = [];
    await inSteps(entries.length, (from, to) => {
        for (let i = from; i < to; i += 1) {
            if (!alreadyShown(entries[i])) {
                fresh.push(entries[i]);
            }
        }
    });
    const again = entries.length - fresh.length;
    tell(
        again === 0
            ? ""
            : `${plural(again, "file is", "files are")} already in the list and ` +
                  `${again === 1 ? "was" : "were"} not added again.`,
    );
    if (fresh.length > 0) {
        if (state.started === 0) {
            state.started = performance.now();
        }
        await sortInSteps(fresh, (a, b) => comparePaths(a.path, b.path));
        const readable = [];
        await inSteps(fresh.length, (from, to) => {
            if (generation !== state.generation) {
                return;
            }
            for (let i = from; i < to; i += 1) {
                const { path, file } = fresh[i];
                const size = file === null ? 0 : file.size;
                // A file the browser would not hand over cannot be read.
                const outcome = file === null ? UNREADABLE : PENDING;
                const row = {
                    path,
                    file: outcome === PENDING ? file : null,
                    size,
                    modified: file === null ? 0 : file.lastModified,
                    order: state.rows.length,
                    generation,
                    outcome,
                    check: null,
                    element: null,
                    viewIndex: -1,
                    stamp: 0,
                };
                if (file !== null) {
                    state.known.set(path, row);
                }
                state.rows.push(row);
                if (outcome === PENDING) {
                    readable.push(row);
                } else {
                    count(outcome, null);
                }
            }
        });
        if (generation !== state.generation) {
            return;
        }
        state.orderChanged = state.sortKey !== null;
        showAddedRows();
        startReading(readable);
    }
    state.listing = 0;
    render();
    // On a phone, or zoomed in, the results would start below the screen.
    page.results.scrollIntoView({ block: "start" });
}

// ---- what a person does with the results --------------------------------------------------------

// Every image's line, whatever the filter shows: the log is the console tool's.
async function saveLog() {
    const rows = state.rows;
    // The log in parts, one per line: no single string of a million lines.
    const lines = [];
    let unread = 0;
    await inSteps(rows.length, (from, to) => {
        for (let i = from; i < to; i += 1) {
            const line = logLine(rows[i]);
            if (line === "") {
                unread += 1;
            } else {
                lines.push(line);
            }
        }
    });
    const blob = new Blob(lines, { type: "text/plain;charset=utf-8" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = "tolmarik.txt";
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    tell(savedNotice(lines.length, unread, state.filter !== ""));
}

// The rows shown, as a table to paste anywhere.
async function copyShown() {
    if (!navigator.clipboard) {
        tell("This browser does not let a page copy: select the rows instead.");
        return;
    }
    const view = state.view;
    const lines = [];
    await inSteps(view.length, (from, to) => {
        for (let i = from; i < to; i += 1) {
            lines.push(copiedLine(view[i]));
        }
    });
    navigator.clipboard.writeText(lines.join("")).then(
        () => tell(`Copied ${plural(lines.length, "row", "rows")} as text, tab-separated.`),
        () => tell("The browser did not let the page copy."),
    );
}

// A printout holds the summary and the rows shown, in their order: they are set out as a plain
// list while the browser prints (Firefox takes minutes to lay out a table of thousands of
// rows).
function fillPrintout() {
    page.printSummary.textContent = printSummary(currentSummary(), state.view.length);
    const fragment = document.createDocumentFragment();
    for (const row of state.view.slice(0, PRINT_MOST)) {
        const item = document.createElement("li");
        const path = document.createElement("span");
        showName(path, row.path);
        const outcome = document.createElement("span");
        outcome.className = `outcome ${row.outcome.kind}`;
        outcome.textContent = outcomeText(row.outcome);
        item.append(path, " ", outcome);
        if (row.check) {
            const check = document.createElement("span");
            check.className = `check ${row.check.kind}`;
            check.textContent = row.check.text;
            item.append(" ", check);
        }
        fragment.append(item);
    }
    page.printRows.replaceChildren(fragment);
}

function clearResults() {
    state.generation += 1;
    state.rows = [];
    state.view = state.rows;
    state.queue = newQueue();
    state.known = new Map();
    state.counts = newCounts();
    state.done = 0;
    state.started = 0;
    state.listing = 0;
    state.orderChanged = false;
    state.viewStale = false;
    showRows(state.view);
    tell("");
    render();
    // Clear is disabled now: the way on is choosing again.
    page.chooseFiles.focus();
}

function setSort(key) {
    if (state.sortKey === key) {
        state.ascending = !state.ascending;
    } else {
        state.sortKey = key;
        state.ascending = true;
    }
    for (const button of page.table.querySelectorAll("thead button")) {
        const header = button.closest("th");
        const sorted = button.dataset.sort === state.sortKey;
        header.setAttribute(
            "aria-sort",
            sorted ? (state.ascending ? "ascending" : "descending") : "none",
        );
        button.querySelector(".sort-mark").textContent = sorted
            ? state.ascending
                ? " \u2191"
                : " \u2193"
            : " \u2195";
    }
    state.orderChanged = true;
    refreshView();
}

function setFilter(text) {
    const needle = needleOf(text);
    if (needle === state.filter) {
        return;
    }
    state.filter = needle;
    state.viewStale = true;
    refreshView();
}

function wireUp() {
    startList(page.table, scheduleRender);
    page.chooseFiles.addEventListener("click", () => page.filePicker.click());
    page.chooseFolder.addEventListener("click", () => page.folderPicker.click());
    for (const picker of [page.filePicker, page.folderPicker]) {
        picker.addEventListener("change", () => filesFromPicker(picker).then(addFiles));
    }
    page.saveLog.addEventListener("click", saveLog);
    page.copyShown.addEventListener("click", copyShown);
    page.clear.addEventListener("click", clearResults);
    for (const button of page.table.querySelectorAll("thead button")) {
        button.addEventListener("click", () => setSort(button.dataset.sort));
    }
    let filterTimer = 0;
    page.filter.addEventListener("input", () => {
        clearTimeout(filterTimer);
        filterTimer = setTimeout(() => setFilter(page.filter.value), FILTER_PAUSE_MS);
    });
    window.addEventListener("beforeprint", fillPrintout);
    window.addEventListener("afterprint", () => page.printRows.replaceChildren());
    // Anywhere on the page takes a drop.
    let dragDepth = 0;
    document.addEventListener("dragenter", (event) => {
        event.preventDefault();
        dragDepth += 1;
        page.dropZone.hidden = false;
    });
    document.addEventListener("dragleave", () => {
        dragDepth = Math.max(dragDepth - 1, 0);
        page.dropZone.hidden = dragDepth > 0 ? page.dropZone.hidden : true;
    });
    document.addEventListener("dragover", (event) => {
        event.preventDefault();
        if (event.dataTransfer) {
            event.dataTransfer.dropEffect = "copy";
        }
    });
    document.addEventListener("drop", (event) => {
        event.preventDefault();
        dragDepth = 0;
        page.dropZone.hidden = true;
        if (event.dataTransfer) {
            filesFromDrop(event.dataTransfer).then(addFiles);
        }
    });
}

async function start() {
    try {
        await startAnalysis(document.getElementById("analysis-module").textContent);
    } catch (error) {
        page.moduleError.hidden = false;
        page.chooseFiles.disabled = true;
        page.chooseFolder.disabled = true;
        document.body.dataset.state = "broken";
        return;
    }
    wireUp();
    render();
}

start();
