// What a screen reader hears while images are read: seldom, and the end at once.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ANNOUNCE_PAUSE_MS, speakNow } from "../../../web/announce.js";

test("the summary is spoken at most every few seconds while reading, and at once after", () => {
    // [text, last spoken, when, now, reading, spoken]
    const cases = [
        ["2 images", "1 image", 0, ANNOUNCE_PAUSE_MS - 1, true, false],
        ["2 images", "1 image", 0, ANNOUNCE_PAUSE_MS, true, true],
        ["2 images", "1 image", 0, 1, false, true],
        ["2 images", "2 images", 0, 10 * ANNOUNCE_PAUSE_MS, false, false],
        ["2 images", "2 images", 0, 10 * ANNOUNCE_PAUSE_MS, true, false],
    ];
    for (const [text, last, lastAt, now, reading, spoken] of cases) {
        assert.equal(
            speakNow(text, last, lastAt, now, reading),
            spoken,
            JSON.stringify([text, now, reading]),
        );
    }
});
