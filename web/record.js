// The record a person keeps: the results log as the console tool writes it, the rows shown
// copied as a table, and what a printout holds.
import { shownText } from "./names.js";
import { outcomeText } from "./outcomes.js";
import { plural } from "./view.js";

// Rows a printout holds at most: a browser takes minutes over tens of thousands. The saved log
// holds every line.
export const PRINT_MOST = 5000;

// The line the console tool appends to its log, or "" for an image it could not read. Every
// newline, in a path too, is stored as CR LF; the name is otherwise as it is.
export function logLine(row) {
    const path = row.path.replace(/\n/g, "\r\n");
    if (row.outcome.kind === "found") {
        return `${path} - ${row.outcome.version} [${row.outcome.stores}]\r\n`;
    }
    if (row.outcome.kind === "not-found") {
        return `${path} - Not found\r\n`;
    }
    return "";
}

export function savedNotice(lines, unread, filtering) {
    const without =
        unread === 0
            ? ""
            : ` ${plural(unread, "image", "images")} could not be read and ` +
              `${unread === 1 ? "has" : "have"} no line.`;
    const whatever = filtering ? " Every image is in it, not only those the filter shows." : "";
    return `Saved tolmarik.txt with ${plural(lines, "line", "lines")}.${without}${whatever}`;
}

// A row shown, as a line of a table to paste anywhere: the path as the row shows it (its
// spaces as they are, what would break the table or hide itself as a mark), what the tool
// says, and what the image's checksums say (nothing for an image that carries none), a tab
// between them.
export function copiedLine(row) {
    const check = row.check ? row.check.text : "";
    return `${shownText(row.path)}\t${outcomeText(row.outcome)}\t${check}\n`;
}

// Above the results, and at the head of a printout, when a printout cannot hold every row.
export function printNote(shown) {
    if (shown <= PRINT_MOST) {
        return "";
    }
    return (
        `A printout of this page holds the first ${PRINT_MOST} of the ${shown} rows shown, ` +
        "in this order; Save results log gives every image's line."
    );
}

export function printSummary(summary, shown) {
    const note = printNote(shown);
    return note === "" ? summary : `${summary} ${note}`;
}
