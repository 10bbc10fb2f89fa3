// The record: the log's lines as the console tool writes them, the rows copied as a table, and
// what a printout says of itself.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
    CHANGED,
    EMPTY,
    NOT_FOUND,
    PENDING,
    VERDICT,
    checkOf,
    found,
} from "../../../web/outcomes.js";
import {
    PRINT_MOST,
    copiedLine,
    logLine,
    printNote,
    printSummary,
    savedNotice,
} from "../../../web/record.js";

test("each outcome's log line is the console tool's, or none", () => {
    const cases = [
        ["fw/141126.bin", found("141126_A1_CC_40", 6), "fw/141126.bin - 141126_A1_CC_40 [6]\r\n"],
        ["fw/blank.bin", NOT_FOUND, "fw/blank.bin - Not found\r\n"],
        ["two\nlines.bin", NOT_FOUND, "two\r\nlines.bin - Not found\r\n"],
        ["\u202egnp.bin", found("010203_04_05_06", 35), "\u202egnp.bin - 010203_04_05_06 [35]\r\n"],
        ["trail.bin ", NOT_FOUND, "trail.bin  - Not found\r\n"],
        ["empty.bin", EMPTY, ""],
        ["changed.bin", CHANGED, ""],
        ["pending.bin", PENDING, ""],
    ];
    for (const [path, outcome, line] of cases) {
        assert.equal(logLine({ path, outcome }), line, JSON.stringify(path));
    }
});

test("a copied row is one line: the path as shown, its spaces kept, the outcome, the check", () => {
    const cases = [
        [
            "f/a.bin",
            found("141126_A1_CC_40", 6),
            null,
            "f/a.bin\tImg version: 141126_A1_CC_40 [6]\t\n",
        ],
        ["f/two  spaces.bin ", NOT_FOUND, null, "f/two  spaces.bin \tImage version not found\t\n"],
        [
            "f/line\nbreak\t.bin",
            NOT_FOUND,
            null,
            "f/line\\nbreak\\t.bin\tImage version not found\t\n",
        ],
        [
            "f/line\\nbreak.bin",
            NOT_FOUND,
            null,
            "f/line\\\\nbreak.bin\tImage version not found\t\n",
        ],
        ["f/\u202egnp.bin", EMPTY, null, "f/<U+202E>gnp.bin\tRead File Error (empty file)\t\n"],
        [
            "f/no\u00a0break",
            CHANGED,
            null,
            "f/no<U+00A0>break\tRead File Error (changed since it was chosen)\t\n",
        ],
        [
            "f/usb4.bin",
            found("240417_85_00_00", 6),
            checkOf(VERDICT.WHOLE, 98016, 98016),
            "f/usb4.bin\tImg version: 240417_85_00_00 [6]\tchecksums hold\n",
        ],
        [
            "f/cut.bin",
            found("240417_85_00_00", 6),
            checkOf(VERDICT.CUT_SHORT, 70000, 98016),
            "f/cut.bin\tImg version: 240417_85_00_00 [6]\tcut short: 70000 of 98016 bytes\n",
        ],
    ];
    for (const [path, outcome, check, line] of cases) {
        assert.equal(copiedLine({ path, outcome, check }), line, JSON.stringify(path));
    }
});

test("a printout says when it cannot hold every row shown", () => {
    assert.equal(PRINT_MOST, 5000);
    assert.equal(printNote(0), "");
    assert.equal(printNote(PRINT_MOST), "");
    const note =
        "A printout of this page holds the first 5000 of the 5001 rows shown, in this order; " +
        "Save results log gives every image's line.";
    assert.equal(printNote(PRINT_MOST + 1), note);
    assert.equal(printSummary("5001 images.", PRINT_MOST + 1), `5001 images. ${note}`);
    assert.equal(printSummary("3 images.", 3), "3 images.");
});

test("saving says how many lines, which images have none, and that the filter does not count", () => {
    assert.equal(savedNotice(2, 0, false), "Saved tolmarik.txt with 2 lines.");
    assert.equal(
        savedNotice(1, 1, false),
        "Saved tolmarik.txt with 1 line. 1 image could not be read and has no line.",
    );
    assert.equal(
        savedNotice(4, 2, true),
        "Saved tolmarik.txt with 4 lines. 2 images could not be read and have no line. " +
            "Every image is in it, not only those the filter shows.",
    );
});
