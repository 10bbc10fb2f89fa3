// What a screen reader hears: the summary changes with every frame while images are read, so
// it is spoken now and then, and at once when reading ends.

export const ANNOUNCE_PAUSE_MS = 5000;

// Whether the summary `text` is to be spoken at `now`, after `last` was spoken at `lastAt`.
export function speakNow(text, last, lastAt, now, reading) {
    return text !== last && (!reading || now - lastAt >= ANNOUNCE_PAUSE_MS);
}
