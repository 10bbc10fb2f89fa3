// The view: which rows the filter lets through, in which order, and what the summary says.
import { VISIBLE_SPACE, shownText } from "./names.js";
import { outcomeText } from "./outcomes.js";

// Paths compare by their characters' code points, not by any locale.
export function comparePaths(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// By version: found images by their version and store count, then those without one, then
// those that could not be read, then those still being read.
const KIND_ORDER = { found: 0, "not-found": 1, "read-error": 2, pending: 3 };

export function compareOutcomes(a, b) {
    const kinds = KIND_ORDER[a.kind] - KIND_ORDER[b.kind];
    if (kinds !== 0 || a.kind !== "found") {
        return kinds;
    }
    return comparePaths(a.version, b.version) || a.stores - b.stores;
}

// The order of rows by key ("path" or "version"), ascending or not. Rows that compare equal
// keep the order in which they came, in either direction.
export function rowOrder(key, ascending) {
    const direction = ascending ? 1 : -1;
    if (key === "path") {
        return (a, b) => direction * comparePaths(a.path, b.path) || a.order - b.order;
    }
    return (a, b) => direction * compareOutcomes(a.outcome, b.outcome) || a.order - b.order;
}

// What is typed into the filter, as it is matched: upper and lower case alike.
export function needleOf(typed) {
    return typed.toLowerCase();
}

// A row is shown when its path or its outcome contains the needle: the path as the name holds
// it, or as the row shows it (with its marks, so that a mark typed as drawn finds it).
export function rowMatches(row, needle) {
    if (needle === "") {
        return true;
    }
    const path = row.path;
    if (
        path.toLowerCase().includes(needle) ||
        outcomeText(row.outcome).toLowerCase().includes(needle) ||
        (row.check && row.check.text.toLowerCase().includes(needle))
    ) {
        return true;
    }
    const shown = shownText(path);
    if (shown !== path && shown.toLowerCase().includes(needle)) {
        return true;
    }
    return (
        needle.includes(VISIBLE_SPACE) && shownText(path, "visible").toLowerCase().includes(needle)
    );
}

export function plural(count, one, many) {
    return `${count} ${count === 1 ? one : many}`;
}

// The summary above the results. counts: found, not-found, read-error, empty, damaged, cut;
// total: rows; done: rows read; shown: rows the filter lets through; filtering: whether a
// filter is set.
export function summaryText({ counts, total, done, shown, filtering }) {
    if (total === 0) {
        return "No images yet.";
    }
    const broken = [];
    if (counts.damaged > 0) {
        broken.push(`${plural(counts.damaged, "image", "images")} damaged`);
    }
    if (counts.cut > 0) {
        broken.push(`${plural(counts.cut, "image", "images")} cut short`);
    }
    const checks = broken.length === 0 ? "" : ` ${broken.join(", ")}.`;
    const errors = plural(counts["read-error"], "read error", "read errors");
    const empty =
        counts.empty === 0 ? "" : ` (${plural(counts.empty, "empty file", "empty files")})`;
    const reading = done < total ? ` (${done} read so far)` : "";
    const showing = filtering ? ` Showing ${shown} of ${total}.` : "";
    return (
        `${plural(total, "image", "images")}: ${counts.found} found, ` +
        `${counts["not-found"]} not found, ${errors}${empty}${reading}.${checks}${showing}`
    );
}
