// The page's words for what an image's checksums say: one for each verdict of the analysis,
// nothing for an image that carries none.
import assert from "node:assert/strict";
import { test } from "node:test";

import { VERDICT, checkOf } from "../../../web/outcomes.js";

test("each verdict's words, with the sizes they name", () => {
    const cases = [
        [VERDICT.NO_CHECKSUM, 60902, 0, null],
        [VERDICT.WHOLE, 98016, 98016, "checksums hold"],
        [VERDICT.DAMAGED, 98016, 98016, "checksum does not hold: the image is damaged"],
        [VERDICT.CUT_SHORT, 65536, 98016, "cut short: 65536 of 98016 bytes"],
        [VERDICT.LONGER, 98528, 98016, "longer than it says: 512 bytes past its end"],
        [VERDICT.TOO_LARGE, 2097162, 2097162, "too large to check"],
        [VERDICT.NEEDS_MORE, 98016, 98016, null],
    ];
    for (const [verdict, size, expected, words] of cases) {
        const check = checkOf(verdict, size, expected);
        assert.equal(check === null ? null : check.text, words, String(verdict));
    }
});
