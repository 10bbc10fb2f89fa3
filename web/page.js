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

    const page = {
        filePicker: document.getElementById("file-picker"),
        folderPicker: document.getElementById("folder-picker"),
        chooseFiles: document.getElementById("choose-files"),
        chooseFolder: document.getElementById("choose-folder"),
        saveLog: document.getElementById("save-log"),
        clear: document.getElementById("clear"),
        progress: document.getElementById("progress"),
        summary: document.getElementById("summary"),
        table: document.getElementById("results"),
        body: document.querySelector("#results tbody"),
        dropZone: document.getElementById("drop-zone"),
        moduleError: document.getElementById("module-error"),
    };

    // rows: every image so far, in the order shown. queue: those waiting to be read.
    const state = {
        module: null,
        decoder: new TextDecoder(),
        rows: [],
        queue: [],
        groupsReading: 0,
        counts: { found: 0, "not-found": 0, "read-error": 0 },
        done: 0,
        sortKey: null,
        ascending: true,
        orderChanged: false,
        renderPending: false,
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
        image.fill(0);
        image.set(bytes.subarray(0, size));
        const stores = module.examine_window();
        if (stores === 0) {
            return { kind: "not-found", text: "Image version not found" };
        }
        const at = module.version_text();
        const memory = new Uint8Array(module.memory.buffer);
        let end = at;
        while (memory[end] !== 0) {
            end += 1;
        }
        const version = state.decoder.decode(memory.subarray(at, end));
        return {
            kind: "found",
            version,
            stores,
            text: `Img version: ${version} [${stores}]`,
        };
    }

    const READ_ERROR = { kind: "read-error", text: "Read File Error" };
    const PENDING = { kind: "pending", text: "Reading\u2026" };

    // Only the start of a file is read, however large the file.
    async function readAndExamine(row) {
        let bytes;
        try {
            const size = state.module.image_window_size();
            bytes = new Uint8Array(await row.file.slice(0, size).arrayBuffer());
        } catch (error) {
            return READ_ERROR;
        }
        return bytes.length === 0 ? READ_ERROR : examine(bytes);
    }

    async function readGroup(rows) {
        const size = state.module.image_window_size();
        const lengths = rows.map((row) => Math.min(row.file.size, size));
        const total = lengths.reduce((sum, length) => sum + length, 0);
        // A file no larger than the window goes in whole: a slice of it would cost the browser
        // one more blob to keep track of.
        const parts = rows.map((row) => (row.file.size <= size ? row.file : row.file.slice(0, size)));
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
            const bytes = new Uint8Array(buffer, at, lengths[i]);
            settle(row, bytes.length === 0 ? READ_ERROR : examine(bytes));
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
        // Sorting is stable: rows that compare equal keep the order in which they came.
        const direction = state.ascending ? 1 : -1;
        state.rows.sort((a, b) => direction * compareRows(a, b) || a.order - b.order);
    }

    function makeRowElement(row) {
        const tr = document.createElement("tr");
        const path = document.createElement("td");
        path.className = "path";
        path.textContent = row.path;
        row.outcomeCell = document.createElement("td");
        showOutcome(row);
        tr.append(path, row.outcomeCell);
        return tr;
    }

    function showOutcome(row) {
        row.outcomeCell.className = `outcome ${row.outcome.kind}`;
        row.outcomeCell.textContent = row.outcome.text;
    }

    function settle(row, outcome) {
        row.outcome = outcome;
        if (row.element === undefined) {
            return; // cleared meanwhile
        }
        showOutcome(row);
        state.counts[outcome.kind] += 1;
        state.done += 1;
        if (state.sortKey === "version") {
            state.orderChanged = true;
        }
        // The last result is shown at once, not a frame later.
        if (state.done === state.rows.length) {
            render();
        } else {
            scheduleRender();
        }
    }

    function renderSummary() {
        const total = state.rows.length;
        const counts = state.counts;
        if (total === 0) {
            page.summary.textContent = "No images yet.";
        } else {
            const images = total === 1 ? "1 image" : `${total} images`;
            const errors =
                counts["read-error"] === 1 ? "1 read error" : `${counts["read-error"]} read errors`;
            const reading = state.done < total ? ` (${state.done} read so far)` : "";
            page.summary.textContent = `${images}: ${counts.found} found, ${counts["not-found"]} not found, ${errors}${reading}.`;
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

    // Drawn once per frame at most, however fast results come: the summary, and the rows'
    // order when a sort has changed it.
    function render() {
        if (state.orderChanged) {
            state.orderChanged = false;
            sortRows();
            page.body.replaceChildren(...state.rows.map((row) => row.element));
        }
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

    // Files from one choice or drop, each with the path to show: they are shown in path
    // order after those already there.
    function addFiles(entries) {
        if (entries.length === 0) {
            return;
        }
        if (state.started === 0) {
            state.started = performance.now();
        }
        entries.sort((a, b) => comparePaths(a.path, b.path));
        const added = document.createDocumentFragment();
        for (const entry of entries) {
            const row = {
                path: entry.path,
                file: entry.file,
                order: state.rows.length,
                outcome: PENDING,
            };
            row.element = makeRowElement(row);
            added.append(row.element);
            state.rows.push(row);
            state.queue.push(row);
        }
        page.body.append(added);
        state.orderChanged = state.sortKey !== null;
        scheduleRender();
        while (state.groupsReading < GROUPS_AT_ONCE && state.queue.length > 0) {
            state.groupsReading += 1;
            readQueue().finally(() => {
                state.groupsReading -= 1;
            });
        }
    }

    function filesFromPicker(picker) {
        const entries = Array.from(picker.files, (file) => ({
            path: file.webkitRelativePath || file.name,
            file,
        }));
        picker.value = "";
        return entries;
    }

    // Every file below a dropped folder, with its path from the folder on.
    async function filesInEntry(entry, into) {
        if (entry.isFile) {
            // A file the browser will not hand over reads as nothing: a read error.
            const file = await new Promise((resolve) =>
                entry.file(resolve, () => resolve(new Blob())),
            );
            into.push({ path: entry.fullPath.replace(/^\//, ""), file });
            return;
        }
        const reader = entry.createReader();
        for (;;) {
            const batch = await new Promise((resolve) =>
                reader.readEntries(resolve, () => resolve([])),
            );
            if (batch.length === 0) {
                return;
            }
            for (const child of batch) {
                await filesInEntry(child, into);
            }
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
        const text = state.rows.map(logLine).join("");
        const blob = new Blob([new TextEncoder().encode(text)], {
            type: "text/plain;charset=utf-8",
        });
        const link = document.createElement("a");
        link.href = URL.createObjectURL(blob);
        link.download = "tolmarik.txt";
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    }

    function clearResults() {
        for (const row of state.rows) {
            row.element = undefined;
        }
        state.rows = [];
        state.queue = [];
        state.counts = { found: 0, "not-found": 0, "read-error": 0 };
        state.done = 0;
        state.started = 0;
        page.body.replaceChildren();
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
        state.orderChanged = true;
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
