// What the page says of an image: the console tool's words, and beside them, where the page
// can tell, why an image could not be read.

export const NOT_FOUND = Object.freeze({ kind: "not-found", text: "Image version not found" });
export const PENDING = Object.freeze({ kind: "pending", text: "Reading\u2026" });

export function readError(reason) {
    return Object.freeze({ kind: "read-error", text: "Read File Error", reason });
}

export const EMPTY = readError("empty file");
export const UNREADABLE = readError("the browser could not read it");
// A browser reads a file as it was when chosen, and refuses once it has changed.
export const CHANGED = readError("changed since it was chosen");
export const GONE = readError("gone or changed since it was chosen");

// One outcome for every image of a version: a million rows share a handful.
const foundOutcomes = new Map();

export function found(version, stores) {
    const key = `${version} ${stores}`;
    let outcome = foundOutcomes.get(key);
    if (outcome === undefined) {
        outcome = Object.freeze({
            kind: "found",
            version,
            stores,
            text: `Img version: ${version} [${stores}]`,
        });
        foundOutcomes.set(key, outcome);
    }
    return outcome;
}

export function outcomeText(outcome) {
    return outcome.reason ? `${outcome.text} (${outcome.reason})` : outcome.text;
}

// A row shows a reason on a line of its own, under the console's words.
export function hasReason(outcome) {
    return outcome.reason !== undefined;
}
