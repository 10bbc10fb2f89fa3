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
    // While images are read, a sort is kept up at most this often (and never more than a
    // fifth of the time), so that reading goes on.
    const RESORT_PAUSE_MS = 250;

    const page = {
        filePicker: document.getElementById("file-picker"),
        folderPicker: document.getElementById("folder-picker"),
        chooseFiles: document.getElementById("choose-files"),
        chooseFolder: document.getElementById("choose-folder"),
        saveLog: document.getElementById("save-log"),
        clear: document.getElementById("clear"),
        progress: document.getElementById("progress"),
        summary: document.getElementById("summary"),
        notice: document.getElementById("notice"),
        results: document.getElementById("results-heading"),
        table: document.getElementById("results"),
        body: document.querySelector("#results tbody"),
        dropZone: document.getElementById("drop-zone"),
        moduleError: document.getElementById("module-error"),
    };

    // rows: every image so far, in the order shown; only those in view have elements. queue:
    // those waiting to be read. known: each path shown, for telling a file chosen twice.
    const state = {
        module: null,
        decoder: new TextDecoder(),
        // How much of the module's window the last image filled.
        windowUsed: 65536,
        rows: [],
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
        rowHeight: 0,
        drawn: { first: -1, last: -1, count: -1 },
        started: 0,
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
    const EMPTY = { kind: "read-error", text: "Read File Error", reason: "empty file" };
    const UNREADABLE = {
        kind: "read-error",
        text: "Read File Error",
        reason: "the browser could not read it",
    };
    const PENDING = { kind: "pending", text: "Reading\u2026" };

    function outcomeOf(bytes) {
        return bytes.length === 0 ? EMPTY : examine(bytes);
    }

    // Only the start of a file is read, however large the file.
    async function readAndExamine(row) {
        if (row.size === 0) {
            return EMPTY;
        }
        try {
            const size = state.module.image_window_size();
            return outcomeOf(new Uint8Array(await row.file.slice(0, size).arrayBuffer()));
        } catch (error) {
            return UNREADABLE;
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
            settle(row, outcomeOf(new Uint8Array(buffer, at, lengths[i])));
            at += lengths[i];
        });
    }

    // The line the console tool appends to its log, or "" for an image it could not read.
    // Every newline, in a path too, is stored as CR LF.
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
        state.drawn.count = -1;
    }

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
        if (row.element !== null) {
            showOutcome(row.element.cells[1], outcome);
        }
        // The last result is shown at once, not a frame later.
        if (state.done === state.rows.length) {
            render();
        } else {
            scheduleRender();
        }
    }

    function plural(count, one, many) {
        return `${count} ${count === 1 ? one : many}`;
    }

    function renderSummary() {
        const total = state.rows.length;
        const counts = state.counts;
        if (total === 0) {
            page.summary.textContent = "No images yet.";
        } else {
            const errors = plural(counts["read-error"], "read error", "read errors");
            const empty =
                counts.empty === 0 ? "" : ` (${plural(counts.empty, "empty file", "empty files")})`;
            const reading = state.done < total ? ` (${state.done} read so far)` : "";
            page.summary.textContent =
                `${plural(total, "image", "images")}: ${counts.found} found, ` +
                `${counts["not-found"]} not found, ${errors}${empty}${reading}.`;
        }
        page.progress.max = Math.max(total, 1);
        page.progress.value = state.done;
        page.progress.hidden = state.done === total;
        page.saveLog.disabled = counts.found + counts["not-found"] === 0;
        page.clear.disabled = total === 0;
        const finished = total > 0 && state.done === total;
        document.body.dataset.state = finished ? "done" : total > 0 ? "reading" : "empty";
        if (finished && state.started !== 0) {
            document.body.dataset.elapsedMs = String(Math.round(performance.now() - state.started));
            state.started = 0;
        }
    }

    function showOutcome(cell, outcome) {
        cell.className = `outcome ${outcome.kind}`;
        cell.firstChild.textContent = outcome.text;
        cell.lastChild.textContent = outcome.reason ? ` (${outcome.reason})` : "";
    }

    // A path shows its folder and its name apart, so that a narrow column cuts the folder
    // and keeps the name; the cell's text is the whole path.
    // The roles are spelt out: a narrow screen lays the cells out as blocks, which would
    // otherwise cost them their meaning as a table for a screen reader.
    function makeRowElement() {
        const tr = document.createElement("tr");
        tr.setAttribute("role", "row");
        const path = document.createElement("td");
        path.className = "path";
        path.setAttribute("role", "cell");
        const line = document.createElement("div");
        const folder = document.createElement("span");
        folder.className = "folder";
        const name = document.createElement("span");
        name.className = "name";
        line.append(folder, name);
        path.append(line);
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

    function fillRowElement(tr, row, index) {
        const cut = row.path.lastIndexOf("/") + 1;
        const path = tr.cells[0];
        path.firstChild.firstChild.textContent = row.path.slice(0, cut);
        path.firstChild.lastChild.textContent = row.path.slice(cut);
        path.title = row.path;
        showOutcome(tr.cells[1], row.outcome);
        // The header is row 1.
        tr.setAttribute("aria-rowindex", String(index + 2));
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

    function measureRowHeight() {
        const probe = makeRowElement();
        fillRowElement(probe, { path: "x", outcome: PENDING, element: null }, 0);
        page.body.append(probe);
        state.rowHeight = probe.getBoundingClientRect().height || 32;
        probe.remove();
        state.drawn.count = -1;
    }

    // Only the rows in view, and a few around them, are in the table.
    function drawRows() {
        const count = state.rows.length;
        page.table.setAttribute("aria-rowcount", String(count + 1));
        if (state.rowHeight === 0) {
            measureRowHeight();
        }
        const height = state.rowHeight;
        const top = page.body.getBoundingClientRect().top;
        const viewHeight = window.innerHeight || document.documentElement.clientHeight;
        let first = Math.floor(-top / height) - ROWS_AROUND_VIEW;
        let last = Math.ceil((viewHeight - top) / height) + ROWS_AROUND_VIEW;
        first = Math.max(0, Math.min(first, count));
        last = Math.max(first, Math.min(last, count));
        const drawn = state.drawn;
        if (drawn.first === first && drawn.last === last && drawn.count === count) {
            return;
        }
        // The elements drawn so far are used again, for whichever rows are in view now.
        for (const element of page.body.querySelectorAll("tr:not(.spacer)")) {
            if (element.row) {
                element.row.element = null;
                element.row = null;
            }
            rowPool.push(element);
        }
        const fragment = document.createDocumentFragment();
        spacers.above.firstChild.style.height = `${first * height}px`;
        fragment.append(spacers.above);
        for (let i = first; i < last; i += 1) {
            const tr = rowPool.pop() || makeRowElement();
            fillRowElement(tr, state.rows[i], i);
            fragment.append(tr);
        }
        spacers.below.firstChild.style.height = `${(count - last) * height}px`;
        fragment.append(spacers.below);
        page.body.replaceChildren(fragment);
        rowPool.length = 0;
        drawn.first = first;
        drawn.last = last;
        drawn.count = count;
    }

    // Drawn once per frame at most, however fast results come: the summary, the rows in view,
    // and their order when a sort has changed it.
    function render() {
        const reading = state.done < state.rows.length;
        if (state.orderChanged) {
            const pause = Math.max(RESORT_PAUSE_MS, 4 * state.lastSortCost);
            if (!reading || performance.now() - state.lastSortEnd >= pause) {
                state.orderChanged = false;
                sortRows();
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
                };
                if (entry.file !== null) {
                    state.known.set(row.path, { size: row.size, modified: entry.file.lastModified });
                }
                state.rows.push(row);
                (entry.file === null ? unreadable : state.queue).push(row);
            }
            for (const row of unreadable) {
                settle(row, UNREADABLE);
            }
            state.orderChanged = state.sortKey !== null;
            state.drawn.count = -1;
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
        tell(`Saved tolmarik.txt with ${plural(lines.length, "line", "lines")}.${without}`);
    }

    function clearResults() {
        state.generation += 1;
        state.rows = [];
        state.queue = [];
        state.known = new Map();
        state.counts = { found: 0, "not-found": 0, "read-error": 0, empty: 0 };
        state.done = 0;
        state.started = 0;
        state.drawn.count = -1;
        tell("");
        render();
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
        }
        state.orderChanged = false;
        sortRows();
        render();
    }

    function wireUp() {
        page.chooseFiles.addEventListener("click", () => page.filePicker.click());
        page.chooseFolder.addEventListener("click", () => page.folderPicker.click());
        for (const picker of [page.filePicker, page.folderPicker]) {
            picker.addEventListener("change", () => addFiles(filesFromPicker(picker)));
        }
        page.saveLog.addEventListener("click", saveLog);
        page.clear.addEventListener("click", clearResults);
        for (const button of page.table.querySelectorAll("thead button")) {
            button.addEventListener("click", () => setSort(button.dataset.sort));
        }
        window.addEventListener("scroll", scheduleRender, { passive: true });
        window.addEventListener("resize", () => {
            state.rowHeight = 0;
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
