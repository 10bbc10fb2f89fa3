"use strict";
// The page's part: it reads the start of each chosen file, hands it to the analysis module
// (the console tool's own code, as WebAssembly) and shows what the module reports, in the
// console tool's words. It decides nothing about an image itself.
(() => {
    // Files are read in groups, each group as one blob made of the files' first bytes: a
    // browser reads a few large blobs much faster than many small ones. Several groups are
    // read at once (32 MiB at most), so that reading goes on while the page draws results.
    const FILES_PER_GROUP = 64;
    const GROUPS_AT_ONCE = 8;
    // Rows drawn above and below those in view, so that scrolling shows no gap.
    const ROWS_AROUND_VIEW = 20;
    // While images are read, a sort or the filter is kept up at most this often (and never
    // more than a fifth of the time), so that reading goes on.
    const RESORT_PAUSE_MS = 250;
    // No browser lays out an element taller than some 17.9 million px (Firefox) or 33.5
    // million (Chromium): a list that would be taller maps this height onto all its rows.
    const LIST_HEIGHT_MOST = 8000000;
    // A screen reader hears how reading goes at most this often, and once more at the end.
    const ANNOUNCE_PAUSE_MS = 5000;
    // Typing in the filter is taken up once it pauses.
    const FILTER_PAUSE_MS = 200;
    // Rows a printout holds at most: a browser takes minutes over tens of thousands. The
    // saved log holds every line.
    const PRINT_MOST = 5000;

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
        body: document.querySelector("#results tbody"),
        printSummary: document.getElementById("print-summary"),
        printRows: document.getElementById("print-rows"),
        dropZone: document.getElementById("drop-zone"),
        moduleError: document.getElementById("module-error"),
    };

    // rows: every image so far, in the order shown. view: the rows the filter lets through, in
    // that order; only those in the window have elements. queue: rows waiting to be read.
    // known: each path shown, for telling a file chosen twice.
    const state = {
        module: null,
        decoder: new TextDecoder(),
        // How much of the module's window the last image filled.
        windowUsed: 65536,
        rows: [],
        view: [],
        filter: "",
        viewStale: false,
        queue: [],
        known: new Map(),
        groupsReading: 0,
        generation: 0,
        counts: { found: 0, "not-found": 0, "read-error": 0, empty: 0 },
        done: 0,
        sortKey: null,
        ascending: true,
        orderChanged: false,
        lastSortEnd: 0,
        lastSortCost: 0,
        renderPending: false,
        // A row's height, and that of a row with a reason on a line of its own.
        heights: { short: 0, tall: 0 },
        // Over the view: how many rows with a reason come before each (a Fenwick tree).
        tall: new Int32Array(1),
        tallCount: 0,
        drawStamp: 0,
        drawn: { first: -1, last: -1, above: -1, count: -1 },
        started: 0,
        announced: "",
        lastAnnounced: 0,
    };

    // The analysis module, from the bytes set into the page when it was built.
    async function loadModule() {
        const text = document.getElementById("analysis-module").textContent.trim();
        const binary = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
        // The C library's file functions are linked in but never called: the analysis only
        // reads memory.
        const unavailable = () => 52;
        const { instance } = await WebAssembly.instantiate(binary, {
            wasi_snapshot_preview1: {
                fd_close: unavailable,
                fd_seek: unavailable,
                fd_write: unavailable,
            },
        });
        return instance.exports;
    }

    // What the console tool prints for an image whose first bytes are `bytes`: the window
    // holds them and zeros after them, as the console's loading leaves it.
    function examine(bytes) {
        const module = state.module;
        const size = module.image_window_size();
        const image = new Uint8Array(module.memory.buffer, module.image_window(), size);
        // Only what the last image put there needs clearing: the rest is still zero.
        image.fill(0, 0, state.windowUsed);
        const used = bytes.subarray(0, size);
        image.set(used);
        state.windowUsed = used.length;
        const stores = module.examine_window();
        if (stores === 0) {
            return NOT_FOUND;
        }
        const at = module.version_text();
        const memory = new Uint8Array(module.memory.buffer);
        let end = at;
        while (memory[end] !== 0) {
            end += 1;
        }
        const version = state.decoder.decode(memory.subarray(at, end));
        return { kind: "found", version, stores, text: `Img version: ${version} [${stores}]` };
    }

    // The console's words, and beside them what the page can tell of why.
    const NOT_FOUND = { kind: "not-found", text: "Image version not found" };
    const readError = (reason) => ({ kind: "read-error", text: "Read File Error", reason });
    const EMPTY = readError("empty file");
    const UNREADABLE = readError("the browser could not read it");
    // A browser reads the file as it was when chosen, and refuses once it has changed.
    const CHANGED = readError("changed since it was chosen");
    const GONE = readError("gone or changed since it was chosen");
    const PENDING = { kind: "pending", text: "Reading\u2026" };

    // The outcome of the bytes read from a row's file: fewer than it had when chosen mean it
    // has changed since.
    function outcomeOf(row, bytes) {
        if (row.size === 0) {
            return EMPTY;
        }
        if (bytes.length < Math.min(row.size, state.module.image_window_size())) {
            return CHANGED;
        }
        return examine(bytes);
    }

    function failureOf(error) {
        const name = error && error.name;
        if (name === "NotReadableError") {
            return CHANGED;
        }
        return name === "NotFoundError" ? GONE : UNREADABLE;
    }

    // Only the start of a file is read, however large the file.
    async function readAndExamine(row) {
        if (row.size === 0) {
            return EMPTY;
        }
        try {
            const size = state.module.image_window_size();
            return outcomeOf(row, new Uint8Array(await row.file.slice(0, size).arrayBuffer()));
        } catch (error) {
            return failureOf(error);
        }
    }

    async function readGroup(rows) {
        const size = state.module.image_window_size();
        const lengths = rows.map((row) => Math.min(row.size, size));
        const total = lengths.reduce((sum, length) => sum + length, 0);
        // A file no larger than the window goes in whole: a slice of it would cost the browser
        // one more blob to keep track of.
        const parts = rows.map((row) => (row.size <= size ? row.file : row.file.slice(0, size)));
        let buffer = null;
        try {
            buffer = await new Blob(parts).arrayBuffer();
        } catch (error) {
            buffer = null;
        }
        if (buffer === null || buffer.byteLength !== total) {
            // One of them could not be read (gone, changed, not readable): each on its own
            // tells which.
            for (const row of rows) {
                settle(row, await readAndExamine(row));
            }
            return;
        }
        let at = 0;
        rows.forEach((row, i) => {
            settle(row, outcomeOf(row, new Uint8Array(buffer, at, lengths[i])));
            at += lengths[i];
        });
    }

    // The line the console tool appends to its log, or "" for an image it could not read.
    // Every newline, in a path too, is stored as CR LF; the name is otherwise as it is.
    function logLine(row) {
        const path = row.path.replace(/\n/g, "\r\n");
        if (row.outcome.kind === "found") {
            return `${path} - ${row.outcome.version} [${row.outcome.stores}]\r\n`;
        }
        if (row.outcome.kind === "not-found") {
            return `${path} - Not found\r\n`;
        }
        return "";
    }

    // Characters that would hide themselves in a name or make it pass for another: controls,
    // line breaks, direction marks and overrides, and invisible formatting. The joiners that
    // Persian, Indic scripts and emoji need are left as they are.
    const HIDDEN =
        /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u180e\u200b\u200e\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;
    const NAMED = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };
    const ANY_HIDDEN = new RegExp(HIDDEN.source);

    function markOf(character) {
        const code = character.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0");
        return NAMED[character] || `<U+${code}>`;
    }

    // A name as the page shows it: every hidden character as its mark, in plain text.
    function shownText(text) {
        return text.replace(HIDDEN, markOf);
    }

    // The same, into an element: the marks set apart, so that none reads as part of the name.
    function showText(element, text) {
        if (!ANY_HIDDEN.test(text)) {
            element.textContent = text;
            return;
        }
        const parts = [];
        let at = 0;
        for (const match of text.matchAll(HIDDEN)) {
            if (match.index > at) {
                parts.push(text.slice(at, match.index));
            }
            const mark = document.createElement("span");
            mark.className = "mark";
            mark.textContent = markOf(match[0]);
            parts.push(mark);
            at = match.index + 1;
        }
        if (at < text.length) {
            parts.push(text.slice(at));
        }
        element.replaceChildren(...parts);
    }

    function outcomeText(outcome) {
        return outcome.reason ? `${outcome.text} (${outcome.reason})` : outcome.text;
    }

    // Paths compare by their characters' code points, not by any locale.
    function comparePaths(a, b) {
        return a < b ? -1 : a > b ? 1 : 0;
    }

    // By version: found images by their version and store count, then those without one,
    // then those that could not be read.
    const KIND_ORDER = { found: 0, "not-found": 1, "read-error": 2, pending: 3 };

    function compareRows(a, b) {
        if (state.sortKey === "path") {
            return comparePaths(a.path, b.path);
        }
        const kinds = KIND_ORDER[a.outcome.kind] - KIND_ORDER[b.outcome.kind];
        if (kinds !== 0 || a.outcome.kind !== "found") {
            return kinds;
        }
        return (
            comparePaths(a.outcome.version, b.outcome.version) ||
            a.outcome.stores - b.outcome.stores
        );
    }

    function sortRows() {
        if (state.sortKey === null) {
            return;
        }
        const started = performance.now();
        // Rows that compare equal keep the order in which they came, in either direction.
        const direction = state.ascending ? 1 : -1;
        state.rows.sort((a, b) => direction * compareRows(a, b) || a.order - b.order);
        state.lastSortEnd = performance.now();
        state.lastSortCost = state.lastSortEnd - started;
        state.viewStale = true;
    }

    // ---- the view: the rows the filter lets through, and where each sits ----------------

    function isTall(row) {
        return row.outcome.reason !== undefined;
    }

    function matches(row, needle) {
        return (
            row.path.toLowerCase().includes(needle) ||
            outcomeText(row.outcome).toLowerCase().includes(needle)
        );
    }

    function buildView() {
        const needle = state.filter;
        state.view = needle === "" ? state.rows : state.rows.filter((row) => matches(row, needle));
        const view = state.view;
        const count = view.length;
        const tree = new Int32Array(count + 1);
        for (let i = 0; i < count; i += 1) {
            view[i].viewIndex = i;
            if (isTall(view[i])) {
                tree[i + 1] += 1;
            }
        }
        for (let i = 1; i <= count; i += 1) {
            const parent = i + (i & -i);
            if (parent <= count) {
                tree[parent] += tree[i];
            }
        }
        state.tall = tree;
        state.tallCount = tallBefore(count);
        state.viewStale = false;
        state.drawn.count = -1;
    }

    // How many rows with a reason come before view[i].
    function tallBefore(i) {
        let sum = 0;
        for (let k = i; k > 0; k -= k & -k) {
            sum += state.tall[k];
        }
        return sum;
    }

    // A row in the view now shows a reason.
    function markTall(i) {
        const tree = state.tall;
        for (let k = i + 1; k < tree.length; k += k & -k) {
            tree[k] += 1;
        }
        state.tallCount += 1;
    }

    function rowTop(i) {
        const { short, tall } = state.heights;
        return i * short + tallBefore(i) * (tall - short);
    }

    function viewHeight() {
        const { short, tall } = state.heights;
        return state.view.length * short + state.tallCount * (tall - short);
    }

    // The row whose box holds y, or the count of rows when y lies past them all.
    function rowAt(y) {
        let low = 0;
        let high = state.view.length;
        while (low < high) {
            const middle = (low + high + 1) >> 1;
            if (rowTop(middle) <= y) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return low;
    }

    // ---- drawing ---------------------------------------------------------------------------

    function plural(count, one, many) {
        return `${count} ${count === 1 ? one : many}`;
    }

    function summaryText() {
        const total = state.rows.length;
        const counts = state.counts;
        if (total === 0) {
            return "No images yet.";
        }
        const errors = plural(counts["read-error"], "read error", "read errors");
        const empty =
            counts.empty === 0 ? "" : ` (${plural(counts.empty, "empty file", "empty files")})`;
        const reading = state.done < total ? ` (${state.done} read so far)` : "";
        const showing =
            state.filter === "" ? "" : ` Showing ${state.view.length} of ${total}.`;
        return (
            `${plural(total, "image", "images")}: ${counts.found} found, ` +
            `${counts["not-found"]} not found, ${errors}${empty}${reading}.${showing}`
        );
    }

    function renderSummary() {
        const total = state.rows.length;
        const counts = state.counts;
        const text = summaryText();
        page.summary.textContent = text;
        page.progress.max = Math.max(total, 1);
        page.progress.value = state.done;
        page.progress.hidden = state.done === total;
        page.saveLog.disabled = counts.found + counts["not-found"] === 0;
        page.copyShown.disabled = state.view.length === 0;
        page.clear.disabled = total === 0;
        const finished = total > 0 && state.done === total;
        const reading = total > 0 && !finished;
        document.body.dataset.state = finished ? "done" : reading ? "reading" : "empty";
        if (finished && state.started !== 0) {
            document.body.dataset.elapsedMs = String(Math.round(performance.now() - state.started));
            state.started = 0;
        }
        // The summary changes with every frame while images are read; a screen reader hears
        // of it now and then, and of the end at once.
        const now = performance.now();
        if (text !== state.announced && (!reading || now - state.lastAnnounced >= ANNOUNCE_PAUSE_MS)) {
            page.announcer.textContent = text;
            state.announced = text;
            state.lastAnnounced = now;
        } else if (text !== state.announced) {
            scheduleRender();
        }
        const printed = Math.min(state.view.length, PRINT_MOST);
        page.printNote.hidden = state.view.length <= PRINT_MOST;
        page.printNote.textContent =
            `A printout of this page holds the first ${printed} of the ${state.view.length} ` +
            "rows shown, in this order; Save results log gives every image's line.";
    }

    function showOutcome(cell, outcome) {
        cell.className = `outcome ${outcome.kind}`;
        cell.firstChild.textContent = outcome.text;
        cell.lastChild.textContent = outcome.reason ? `(${outcome.reason})` : "";
    }

    // A path is one piece of text, so that it copies as it is; it is cut from its start when
    // it does not fit (see the style), its folder before its name. The roles are spelt out: a
    // narrow screen lays the cells out as blocks, which would otherwise cost them their
    // meaning as a table for a screen reader.
    function makeRowElement() {
        const tr = document.createElement("tr");
        tr.setAttribute("role", "row");
        const path = document.createElement("td");
        path.className = "path";
        path.setAttribute("role", "cell");
        const text = document.createElement("span");
        text.className = "path-text";
        text.dir = "ltr";
        const folder = document.createElement("span");
        folder.className = "folder";
        const name = document.createElement("span");
        name.className = "name";
        text.append(folder, name);
        path.append(text);
        const outcome = document.createElement("td");
        outcome.setAttribute("role", "cell");
        const words = document.createElement("span");
        words.className = "words";
        const reason = document.createElement("span");
        reason.className = "reason";
        outcome.append(words, reason);
        tr.append(path, outcome);
        return tr;
    }

    function fillRowElement(tr, row) {
        const cut = row.path.lastIndexOf("/") + 1;
        const text = tr.cells[0].firstChild;
        showText(text.firstChild, row.path.slice(0, cut));
        showText(text.lastChild, row.path.slice(cut));
        tr.cells[0].title = shownText(row.path);
        showOutcome(tr.cells[1], row.outcome);
        row.element = tr;
        tr.row = row;
    }

    // Space for the rows not drawn, so that the page scrolls as if they were there.
    function makeSpacer() {
        const tr = document.createElement("tr");
        tr.className = "spacer";
        tr.setAttribute("aria-hidden", "true");
        const td = document.createElement("td");
        td.colSpan = 2;
        tr.append(td);
        return tr;
    }

    const spacers = { above: makeSpacer(), below: makeSpacer() };
    const rowPool = [];

    function measureRowHeights() {
        const probe = makeRowElement();
        fillRowElement(probe, { path: "x", outcome: PENDING, element: null });
        page.body.append(probe);
        state.heights.short = probe.getBoundingClientRect().height || 32;
        showOutcome(probe.cells[1], UNREADABLE);
        state.heights.tall = probe.getBoundingClientRect().height || 2 * state.heights.short;
        probe.remove();
        state.drawn.count = -1;
    }

    // Only the rows in view, and a few around them, are in the table. Rows that stay in view
    // stay in place, untouched, so that a selection in them survives scrolling.
    function drawRows() {
        const view = state.view;
        const count = view.length;
        page.table.setAttribute("aria-rowcount", String(count + 1));
        if (state.heights.short === 0) {
            measureRowHeights();
        }
        const total = viewHeight();
        const listHeight = Math.min(total, LIST_HEIGHT_MOST);
        const windowHeight = window.innerHeight || document.documentElement.clientHeight;
        const listTop = page.body.getBoundingClientRect().top + window.scrollY;
        const room = Math.max(listHeight - windowHeight, 0);
        const scrolled = Math.min(Math.max(window.scrollY - listTop, 0), room);
        // Past the tallest list, each pixel scrolled passes more than a pixel of rows.
        const scale = total > listHeight && room > 0 ? (total - windowHeight) / room : 1;
        const start = scrolled * scale;
        // Row i sits at rowTop(i) + shift in the list; never above the list's top.
        const shift = scrolled - start;
        let first = Math.max(rowAt(start) - ROWS_AROUND_VIEW, 0);
        while (first < count && rowTop(first) + shift < 0) {
            first += 1;
        }
        const last = Math.min(rowAt(start + windowHeight) + 1 + ROWS_AROUND_VIEW, count);
        first = Math.min(first, last);
        const above = first < last ? rowTop(first) + shift : 0;
        const drawn = state.drawn;
        if (
            drawn.first === first &&
            drawn.last === last &&
            drawn.count === count &&
            drawn.above === above
        ) {
            return;
        }
        const stamp = (state.drawStamp += 1);
        for (let i = first; i < last; i += 1) {
            view[i].stamp = stamp;
        }
        for (const tr of Array.from(page.body.children)) {
            if (tr.className === "spacer") {
                continue;
            }
            if (!tr.row || tr.row.stamp !== stamp || tr.row.element !== tr) {
                if (tr.row && tr.row.element === tr) {
                    tr.row.element = null;
                }
                tr.row = null;
                tr.remove();
                rowPool.push(tr);
            }
        }
        if (spacers.above.parentNode !== page.body) {
            page.body.prepend(spacers.above);
            page.body.append(spacers.below);
        }
        let cursor = spacers.above.nextSibling;
        for (let i = first; i < last; i += 1) {
            const row = view[i];
            let tr = row.element;
            if (tr === null) {
                tr = rowPool.pop() || makeRowElement();
                fillRowElement(tr, row);
            }
            // The header is row 1.
            const index = String(i + 2);
            if (tr.getAttribute("aria-rowindex") !== index) {
                tr.setAttribute("aria-rowindex", index);
            }
            if (tr === cursor) {
                cursor = cursor.nextSibling;
            } else {
                page.body.insertBefore(tr, cursor);
            }
        }
        const block = first < last ? rowTop(last) - rowTop(first) : 0;
        spacers.above.firstChild.style.height = `${above}px`;
        spacers.below.firstChild.style.height = `${Math.max(listHeight - above - block, 0)}px`;
        rowPool.length = Math.min(rowPool.length, 200);
        drawn.first = first;
        drawn.last = last;
        drawn.count = count;
        drawn.above = above;
    }

    // Drawn once per frame at most, however fast results come: the summary, the rows in view,
    // and their order when a sort or the filter has changed it.
    function render() {
        const reading = state.done < state.rows.length;
        if (state.orderChanged || state.viewStale) {
            const pause = Math.max(RESORT_PAUSE_MS, 4 * state.lastSortCost);
            if (!reading || performance.now() - state.lastSortEnd >= pause) {
                const started = performance.now();
                if (state.orderChanged) {
                    state.orderChanged = false;
                    sortRows();
                }
                buildView();
                state.lastSortEnd = performance.now();
                state.lastSortCost = state.lastSortEnd - started;
            } else {
                scheduleRender();
            }
        }
        drawRows();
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

    // ---- reading -----------------------------------------------------------------------------

    function settle(row, outcome) {
        row.file = null;
        if (row.generation !== state.generation) {
            return; // cleared meanwhile
        }
        row.outcome = outcome;
        state.counts[outcome.kind] += 1;
        if (outcome === EMPTY) {
            state.counts.empty += 1;
        }
        state.done += 1;
        if (state.sortKey === "version") {
            state.orderChanged = true;
        }
        if (state.filter !== "") {
            state.viewStale = true;
        } else if (isTall(row) && state.view[row.viewIndex] === row) {
            markTall(row.viewIndex);
        }
        if (row.element !== null) {
            showOutcome(row.element.cells[1], outcome);
        }
        state.drawn.count = -1;
        // The last result is shown at once, not a frame later.
        if (state.done === state.rows.length) {
            render();
        } else {
            scheduleRender();
        }
    }

    async function readQueue() {
        while (state.queue.length > 0) {
            await readGroup(state.queue.splice(0, FILES_PER_GROUP));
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

    // Files from one choice or drop, each with the path to show: they are shown in path
    // order after those already there.
    function addFiles(entries) {
        if (entries.length === 0) {
            tell("No files came with that choice: the folder is empty, or the browser left out " +
                "every file in it (see the note on names above).");
            return;
        }
        const fresh = entries.filter((entry) => !alreadyShown(entry));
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
            fresh.sort((a, b) => comparePaths(a.path, b.path));
            const unreadable = [];
            for (const entry of fresh) {
                const row = {
                    path: entry.path,
                    file: entry.file,
                    size: entry.file === null ? 0 : entry.file.size,
                    order: state.rows.length,
                    generation: state.generation,
                    outcome: PENDING,
                    element: null,
                    viewIndex: -1,
                    stamp: 0,
                };
                if (entry.file !== null) {
                    state.known.set(row.path, { size: row.size, modified: entry.file.lastModified });
                }
                state.rows.push(row);
                (entry.file === null ? unreadable : state.queue).push(row);
            }
            state.orderChanged = state.sortKey !== null;
            // The new rows join the view now, in whatever order, so that they show at once.
            buildView();
            for (const row of unreadable) {
                settle(row, UNREADABLE);
            }
            while (state.groupsReading < GROUPS_AT_ONCE && state.queue.length > 0) {
                state.groupsReading += 1;
                readQueue().finally(() => {
                    state.groupsReading -= 1;
                });
            }
        }
        render();
        // On a phone, or zoomed in, the results would start below the screen.
        page.results.scrollIntoView({ block: "start" });
    }

    function filesFromPicker(picker) {
        const entries = Array.from(picker.files, (file) => ({
            path: file.webkitRelativePath || file.name,
            file,
        }));
        // The same files can be chosen again, after Clear.
        picker.value = "";
        return entries;
    }

    // Every file below a dropped folder, with its path from the folder on.
    async function filesInEntry(entry, into) {
        if (entry.isFile) {
            // A file the browser lists but will not hand over (null) cannot be read.
            const file = await new Promise((resolve) => entry.file(resolve, () => resolve(null)));
            into.push({ path: entry.fullPath.replace(/^\//, ""), file });
            return;
        }
        const reader = entry.createReader();
        // Entries come in batches (of 100 in Chromium) until one comes empty.
        for (;;) {
            const batch = await new Promise((resolve) =>
                reader.readEntries(resolve, () => resolve([])),
            );
            if (batch.length === 0) {
                return;
            }
            // The files of a batch are asked for all at once: one after the other, a large
            // folder would take a round trip per file.
            await Promise.all(batch.map((child) => filesInEntry(child, into)));
        }
    }

    async function filesFromDrop(transfer) {
        // The entries must be taken while the drop event lasts; their files can come later.
        const entries = [];
        const loose = [];
        for (const item of Array.from(transfer.items || [])) {
            if (item.kind !== "file") {
                continue;
            }
            const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
            if (entry) {
                entries.push(entry);
            } else {
                const file = item.getAsFile();
                if (file) {
                    loose.push({ path: file.name, file });
                }
            }
        }
        const files = [...loose];
        for (const entry of entries) {
            await filesInEntry(entry, files);
        }
        return files;
    }

    // ---- what a person does with the results -----------------------------------------------

    // Every image's line, whatever the filter shows: the log is the console tool's.
    function saveLog() {
        // The log in parts, one per line: no single string of a million lines.
        const lines = [];
        let unread = 0;
        for (const row of state.rows) {
            const line = logLine(row);
            if (line === "") {
                unread += 1;
            } else {
                lines.push(line);
            }
        }
        const blob = new Blob(lines, { type: "text/plain;charset=utf-8" });
        const link = document.createElement("a");
        link.href = URL.createObjectURL(blob);
        link.download = "tolmarik.txt";
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
        const without =
            unread === 0
                ? ""
                : ` ${plural(unread, "image", "images")} could not be read and ` +
                  `${unread === 1 ? "has" : "have"} no line.`;
        const whatever =
            state.filter === "" ? "" : " Every image is in it, not only those the filter shows.";
        tell(`Saved tolmarik.txt with ${plural(lines.length, "line", "lines")}.${without}${whatever}`);
    }

    // The rows shown, as a table to paste anywhere: the path and what the tool says, with a tab
    // between them, one row a line.
    function copyShown() {
        const lines = state.view.map(
            (row) => `${shownText(row.path)}\t${outcomeText(row.outcome)}\n`,
        );
        if (!navigator.clipboard) {
            tell("This browser does not let a page copy: select the rows instead.");
            return;
        }
        navigator.clipboard.writeText(lines.join("")).then(
            () => tell(`Copied ${plural(lines.length, "row", "rows")} as text, tab-separated.`),
            () => tell("The browser did not let the page copy."),
        );
    }

    // A printout holds the summary and the rows shown, in their order: they are set out as a
    // plain list while the browser prints (Firefox takes minutes to lay out a table of
    // thousands of rows).
    function fillPrintout() {
        const shown = state.view.slice(0, PRINT_MOST);
        page.printSummary.textContent =
            state.view.length > PRINT_MOST
                ? `${summaryText()} ${page.printNote.textContent}`
                : summaryText();
        const fragment = document.createDocumentFragment();
        for (const row of shown) {
            const item = document.createElement("li");
            const path = document.createElement("span");
            showText(path, row.path);
            const outcome = document.createElement("span");
            outcome.className = `outcome ${row.outcome.kind}`;
            outcome.textContent = outcomeText(row.outcome);
            item.append(path, " ", outcome);
            fragment.append(item);
        }
        page.printRows.replaceChildren(fragment);
    }

    function clearResults() {
        state.generation += 1;
        state.rows = [];
        state.queue = [];
        state.known = new Map();
        state.counts = { found: 0, "not-found": 0, "read-error": 0, empty: 0 };
        state.done = 0;
        state.started = 0;
        buildView();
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
        state.orderChanged = false;
        sortRows();
        buildView();
        render();
    }

    function setFilter(text) {
        const needle = text.toLowerCase();
        if (needle === state.filter) {
            return;
        }
        state.filter = needle;
        buildView();
        render();
        document.body.dataset.filter = needle;
    }

    function wireUp() {
        page.chooseFiles.addEventListener("click", () => page.filePicker.click());
        page.chooseFolder.addEventListener("click", () => page.folderPicker.click());
        for (const picker of [page.filePicker, page.folderPicker]) {
            picker.addEventListener("change", () => addFiles(filesFromPicker(picker)));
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
        window.addEventListener("scroll", scheduleRender, { passive: true });
        window.addEventListener("resize", () => {
            state.heights.short = 0;
            scheduleRender();
        });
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
            state.module = await loadModule();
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
})();
