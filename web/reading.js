// Reading files: the start of each chosen file, handed to the analysis module (the console
// tool's own code, as WebAssembly), which says what the console tool would print for it. The
// page decides nothing about an image itself.
import { inSteps } from "./steps.js";
import {
    CHANGED,
    EMPTY,
    GONE,
    NOT_FOUND,
    UNREADABLE,
    VERDICT,
    checkOf,
    found,
} from "./outcomes.js";

// Files are read in groups, each group as one blob made of the files' first bytes: a browser
// reads a few large blobs much faster than many small ones (Chromium read 100,000 small files
// in half the time in groups of 1,024 as in groups of 64). Several groups are read at once
// (32 MiB at most), so that reading goes on while the page draws results.
const GROUP_FILES_MOST = 1024;
const GROUP_BYTES_MOST = 4 << 20;
export const GROUPS_AT_ONCE = 8;
// Blobs of files whose checksums need more, read at once beside the groups.
const MORE_AT_ONCE = 4;
// Files of a group that failed, read on their own.
const SINGLE_READS_AT_ONCE = 16;

const analysis = {
    module: null,
    // The module's image window and version text, as views made once: a view made for every
    // image would be a million objects left for the collector.
    window: null,
    text: null,
    checkBuffer: null,
    decoder: new TextDecoder(),
    // How much of the module's window the last image filled.
    windowUsed: 65536,
};

// The analysis module, from the bytes set into the page when it was built.
export async function startAnalysis(encoded) {
    const binary = Uint8Array.from(atob(encoded.trim()), (c) => c.charCodeAt(0));
    // The C library's file functions are linked in but never called: the analysis only reads
    // memory.
    const unavailable = () => 52;
    const { instance } = await WebAssembly.instantiate(binary, {
        wasi_snapshot_preview1: {
            fd_close: unavailable,
            fd_seek: unavailable,
            fd_write: unavailable,
        },
    });
    const module = instance.exports;
    analysis.module = module;
    analysis.window = new Uint8Array(module.memory.buffer, module.image_window(), windowSize());
    analysis.text = new Uint8Array(module.memory.buffer, module.version_text(), 32);
    analysis.checkBuffer = new Uint8Array(
        module.memory.buffer,
        module.check_buffer(),
        module.check_buffer_size(),
    );
}

function windowSize() {
    return analysis.module.image_window_size();
}

// What the console tool prints for an image whose first bytes are `bytes`: the window holds
// them and zeros after them, as the console's loading leaves it.
function examine(bytes) {
    const image = analysis.window;
    // Only what the last image put there needs clearing: the rest is still zero.
    image.fill(0, 0, analysis.windowUsed);
    const used = bytes.length > image.length ? bytes.subarray(0, image.length) : bytes;
    image.set(used);
    analysis.windowUsed = used.length;
    const stores = analysis.module.examine_window();
    if (stores === 0) {
        return NOT_FOUND;
    }
    const text = analysis.text;
    return found(analysis.decoder.decode(text.subarray(0, text.indexOf(0))), stores);
}

// The outcome of the bytes read from a row's file: fewer than it had when chosen mean it has
// changed since, and none at all that it may have gone (Chromium reads nothing, and says
// nothing, from a part of a file that has gone).
function outcomeOf(row, bytes) {
    if (bytes.length < Math.min(row.size, windowSize())) {
        return bytes.length === 0 ? GONE : CHANGED;
    }
    return examine(bytes);
}

// What the console tool prints for a row's file whose first bytes were read, and what its
// checksums say where the first bytes are enough for them: { outcome, check, needed }, with
// needed the bytes of the file the check wants (from its start; never more than the analysis's
// check buffer, 1 MiB) where its first bytes and its size tell a layout that carries checksums
// and the window holds too little of it, and 0 otherwise.
function firstLook(row, bytes) {
    const outcome = outcomeOf(row, bytes);
    if (outcome.kind !== "found" && outcome.kind !== "not-found") {
        return { outcome, check: null, needed: 0 };
    }
    // The window still holds this file's first bytes: nothing else has run since.
    const module = analysis.module;
    const verdict = module.check_image(analysis.windowUsed, row.size, 1);
    if (verdict !== VERDICT.NEEDS_MORE) {
        return { outcome, check: checkOf(verdict, row.size, module.check_expected()), needed: 0 };
    }
    return { outcome, check: null, needed: module.check_needed() };
}

// The check of a file whose first look needed more, from the look.needed bytes read from its
// start. [outcome, check]
function lastLook(row, look, bytes) {
    analysis.checkBuffer.set(bytes);
    const module = analysis.module;
    const verdict = module.check_image(look.needed, row.size, 0);
    return [look.outcome, checkOf(verdict, row.size, module.check_expected())];
}

// What a file read on its own says: the first look, and where it needs more, that much of the
// file read again from its start. [outcome, check]
async function conclude(row, bytes) {
    const look = firstLook(row, bytes);
    if (look.needed === 0) {
        return [look.outcome, look.check];
    }
    let more = null;
    try {
        more = new Uint8Array(await row.file.slice(0, look.needed).arrayBuffer());
    } catch (error) {
        return [failureOf(error), null];
    }
    if (more.length < look.needed) {
        return [more.length === 0 ? GONE : CHANGED, null];
    }
    return lastLook(row, look, more);
}

// What a browser's refusal to read a chosen file means: WebKit and Chromium raise NotFoundError
// for a file that has gone (WebKit for one that has changed too), Firefox AbortError; Chromium
// raises NotReadableError for a file that has changed.
export function failureOf(error) {
    const name = error && error.name;
    if (name === "NotFoundError" || name === "AbortError") {
        return GONE;
    }
    if (name === "NotReadableError") {
        return CHANGED;
    }
    return UNREADABLE;
}

// A file that was empty when chosen: empty still, or grown, or gone since. Chromium gives the
// size of a file that has gone as 0, and reads nothing from a part of it without a word; read
// whole, it says NotFoundError, and reading whole a file that is still empty reads nothing.
async function readEmpty(row) {
    try {
        if ((await row.file.slice(0, 1).arrayBuffer()).byteLength > 0) {
            return CHANGED;
        }
        await row.file.arrayBuffer();
        return EMPTY;
    } catch (error) {
        return failureOf(error);
    }
}

// Only the start of a file is read, and more only where its checksums need it. [outcome, check]
async function readAndExamine(row) {
    if (row.size === 0) {
        return [await readEmpty(row), null];
    }
    let bytes = null;
    try {
        bytes = new Uint8Array(await row.file.slice(0, windowSize()).arrayBuffer());
    } catch (error) {
        return [failureOf(error), null];
    }
    return conclude(row, bytes);
}

// Rows waiting to be read (rows, from next on), and the files whose checksums need more than
// their first bytes (more, from moreNext on), with moreReading blobs of them being read.
export function newQueue(rows = []) {
    return { rows, next: 0, more: [], moreNext: 0, moreReading: 0 };
}

// Takes the next group from queue.rows (at queue.next on): as many files as fit the group.
function takeGroup(queue) {
    const size = windowSize();
    const group = [];
    let bytes = 0;
    while (queue.next < queue.rows.length && group.length < GROUP_FILES_MOST) {
        const row = queue.rows[queue.next];
        const length = Math.min(row.size, size);
        if (group.length > 0 && bytes + length > GROUP_BYTES_MOST) {
            break;
        }
        group.push(row);
        bytes += length;
        queue.rows[queue.next] = null;
        queue.next += 1;
    }
    return group;
}

// Each row's file read on its own, a few at a time, each settled as soon as it is read.
async function readEach(rows, settle) {
    for (let i = 0; i < rows.length; i += SINGLE_READS_AT_ONCE) {
        await Promise.all(
            rows
                .slice(i, i + SINGLE_READS_AT_ONCE)
                .map(async (row) => settle(row, ...(await readAndExamine(row)))),
        );
    }
}

async function readGroup(group, settle, queue) {
    // Files that were empty when chosen are read on their own (see readEmpty).
    const rows = group.filter((row) => row.size > 0);
    if (rows.length < group.length) {
        await readEach(
            group.filter((row) => row.size === 0),
            settle,
        );
    }
    const size = windowSize();
    const lengths = rows.map((row) => Math.min(row.size, size));
    const total = lengths.reduce((sum, length) => sum + length, 0);
    // A file no larger than the window goes in whole: a slice of it would cost the browser one
    // more blob to keep track of.
    const parts = rows.map((row) => (row.size <= size ? row.file : row.file.slice(0, size)));
    let buffer = null;
    try {
        buffer = rows.length === 0 ? new ArrayBuffer(0) : await new Blob(parts).arrayBuffer();
    } catch (error) {
        buffer = null;
    }
    if (buffer === null || buffer.byteLength !== total) {
        // One of them could not be read (gone, changed, not readable): each on its own tells
        // which.
        await readEach(rows, settle);
        return;
    }
    // Each file's first bytes are examined in turn; the files whose checksums need more are
    // read again, as far as the check needs, beside the groups.
    let at = 0;
    rows.forEach((row, i) => {
        const look = firstLook(row, new Uint8Array(buffer, at, lengths[i]));
        at += lengths[i];
        if (look.needed === 0) {
            settle(row, look.outcome, look.check);
        } else {
            queue.more.push({ row, look });
        }
    });
    readMore(queue, settle);
}

// Takes the next files of queue.more (at queue.moreNext on) whose checks need, together, no
// more than a group's bytes (one file's check may need more).
function takeMore(queue) {
    const taken = [];
    let bytes = 0;
    while (queue.moreNext < queue.more.length && taken.length < GROUP_FILES_MOST) {
        const item = queue.more[queue.moreNext];
        if (taken.length > 0 && bytes + item.look.needed > GROUP_BYTES_MOST) {
            break;
        }
        taken.push(item);
        bytes += item.look.needed;
        queue.more[queue.moreNext] = null;
        queue.moreNext += 1;
    }
    if (queue.moreNext === queue.more.length) {
        queue.more = [];
        queue.moreNext = 0;
    }
    return taken;
}

// Reads the files that queue.more holds, a few blobs at once, beside the groups: a group that
// waited for its own files' checks would hold up the reading of first bytes meanwhile, and
// Chromium takes as long for each file of a blob (0.35 to 0.7 ms here) however little of it
// is read.
function readMore(queue, settle) {
    while (queue.moreReading < MORE_AT_ONCE && queue.moreNext < queue.more.length) {
        const taken = takeMore(queue);
        queue.moreReading += 1;
        readAgain(taken, settle).finally(() => {
            queue.moreReading -= 1;
            readMore(queue, settle);
        });
    }
}

// Each file as far as its check needs, from its start, as one blob; should one of them not
// read as it was chosen, each is read again on its own, which tells which and why.
async function readAgain(taken, settle) {
    const total = taken.reduce((sum, { look }) => sum + look.needed, 0);
    let buffer = null;
    try {
        buffer = await new Blob(
            taken.map(({ row, look }) => row.file.slice(0, look.needed)),
        ).arrayBuffer();
    } catch (error) {
        buffer = null;
    }
    if (buffer === null || buffer.byteLength !== total) {
        await readEach(
            taken.map(({ row }) => row),
            settle,
        );
        return;
    }
    let at = 0;
    for (const { row, look } of taken) {
        settle(row, ...lastLook(row, look, new Uint8Array(buffer, at, look.needed)));
        at += look.needed;
    }
}

// Reads the queue's rows to its end, group after group, settling each row with its outcome.
export async function readQueue(queue, settle) {
    for (;;) {
        const group = takeGroup(queue);
        if (group.length === 0) {
            return;
        }
        await readGroup(group, settle, queue);
    }
}

// ---- what a choice or a drop hands over ---------------------------------------------------------

// The files of a picker, each with the path to show, taken in steps: a folder may hold a
// million.
export async function filesFromPicker(picker) {
    const files = picker.files;
    const entries = new Array(files.length);
    await inSteps(files.length, (from, to) => {
        for (let i = from; i < to; i += 1) {
            const file = files[i];
            entries[i] = { path: file.webkitRelativePath || file.name, file };
        }
    });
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
        // The files of a batch are asked for all at once: one after the other, a large folder
        // would take a round trip per file.
        await Promise.all(batch.map((child) => filesInEntry(child, into)));
    }
}

export async function filesFromDrop(transfer) {
    // The entries must be taken while the drop event lasts; their files can come later.
    const entries = [];
    const loose = [];
    for (const item of Array.from(transfer.items || [])) {
        if (item.kind !== "file") {
            continue;
        }
        const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
        // A file dropped by itself is taken as the browser hands it over with the drop: asked
        // for later through its entry, one that has gone since would give no word of why.
        const file = entry && entry.isDirectory ? null : item.getAsFile();
        if (file) {
            loose.push({ path: file.name, file });
        } else if (entry) {
            entries.push(entry);
        }
    }
    const files = [...loose];
    for (const entry of entries) {
        await filesInEntry(entry, files);
    }
    return files;
}
