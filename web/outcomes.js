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

// What the page says of the checksums an image carries (the verdicts of check_image in the
// analysis), or null where it says nothing: an image of code alone carries none.
export const VERDICT = Object.freeze({
    NO_CHECKSUM: 0,
    WHOLE: 1,
    DAMAGED: 2,
    CUT_SHORT: 3,
    LONGER: 4,
    TOO_LARGE: 5,
    NEEDS_MORE: 6,
});

const WHOLE = Object.freeze({ kind: "whole", text: "checksums hold" });
const DAMAGED = Object.freeze({
    kind: "damaged",
    text: "checksum does not hold: the image is damaged",
});
const TOO_LARGE = Object.freeze({ kind: "too-large", text: "too large to check" });

export function checkOf(verdict, size, expected) {
    switch (verdict) {
        case VERDICT.WHOLE:
            return WHOLE;
        case VERDICT.DAMAGED:
            return DAMAGED;
        case VERDICT.CUT_SHORT:
            return Object.freeze({ kind: "cut", text: `cut short: ${size} of ${expected} bytes` });
        case VERDICT.LONGER:
            return Object.freeze({
                kind: "longer",
                text: `longer than it says: ${size - expected} bytes past its end`,
            });
        case VERDICT.TOO_LARGE:
            return TOO_LARGE;
        default:
            return null;
    }
}
