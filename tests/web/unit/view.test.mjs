// The view: what the filter finds, the order of rows, and what the summary says.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
    EMPTY,
    NOT_FOUND,
    PENDING,
    UNREADABLE,
    VERDICT,
    checkOf,
    found,
} from "../../../web/outcomes.js";
import { needleOf, rowMatches, rowOrder, summaryText } from "../../../web/view.js";

const row = (path, outcome, order = 0, check = null) => ({ path, outcome, order, check });

const ROWS = [
    row("f/a-141126.bin", found("141126_A1_CC_40", 6)),
    row("f/B-blank.bin", NOT_FOUND),
    row("f/d-empty.bin", EMPTY),
    row("f/gone.bin", UNREADABLE),
    row("f/line\nbreak.bin", NOT_FOUND),
    row("f/line\\nbreak.bin", NOT_FOUND),
    row("f/\u202egnp.bin", NOT_FOUND),
    row("f/<U+202E>gnp.bin", NOT_FOUND),
    row("f/tab\there.bin", NOT_FOUND),
    row("f/two  spaces.bin", NOT_FOUND),
    row("f/caf\u00e9.bin", NOT_FOUND),
    row("f/cafe\u0301.bin", NOT_FOUND),
    row("f/usb4.bin", found("240417_85_00_00", 6), 0, checkOf(VERDICT.WHOLE, 98016, 98016)),
    row("f/broken.bin", found("240417_85_00_00", 6), 0, checkOf(VERDICT.DAMAGED, 98016, 98016)),
    row("f/half.bin", found("240417_85_00_00", 6), 0, checkOf(VERDICT.CUT_SHORT, 49008, 98016)),
    row("f/more.bin", found("240417_85_00_00", 6), 0, checkOf(VERDICT.LONGER, 98528, 98016)),
];

// [typed, the paths of the rows shown]
const FILTERS = [
    ["", ROWS.map((r) => r.path)],
    ["BLANK", ["f/B-blank.bin"]],
    ["141126_a1", ["f/a-141126.bin"]],
    ["empty file", ["f/d-empty.bin"]],
    ["could not read", ["f/gone.bin"]],
    ["nothing like it", []],
    // A mark as drawn finds the rows that show it; the text finds the names that hold it.
    ["\\n", ["f/line\nbreak.bin", "f/line\\nbreak.bin"]],
    ["\\\\n", ["f/line\\nbreak.bin"]],
    ["\n", ["f/line\nbreak.bin"]],
    ["<U+202E>", ["f/\u202egnp.bin", "f/<U+202E>gnp.bin"]],
    ["<u+202e>gnp", ["f/\u202egnp.bin", "f/<U+202E>gnp.bin"]],
    ["\\<U+202E>", ["f/<U+202E>gnp.bin"]],
    ["\u202e", ["f/\u202egnp.bin"]],
    ["\\t", ["f/tab\there.bin"]],
    ["two  spaces", ["f/two  spaces.bin"]],
    ["two\u2423\u2423", ["f/two  spaces.bin"]],
    ["two spaces", []],
    ["caf\u00e9", ["f/caf\u00e9.bin"]],
    ["e<U+0301>", ["f/cafe\u0301.bin"]],
    // What the checksums say.
    ["checksums hold", ["f/usb4.bin"]],
    ["damaged", ["f/broken.bin"]],
    ["cut short", ["f/half.bin"]],
    ["49008 of 98016", ["f/half.bin"]],
    ["past its end", ["f/more.bin"]],
    ["240417", ["f/usb4.bin", "f/broken.bin", "f/half.bin", "f/more.bin"]],
];

test("the filter shows the rows a table of cases says", () => {
    for (const [typed, paths] of FILTERS) {
        const needle = needleOf(typed);
        assert.deepEqual(
            ROWS.filter((r) => rowMatches(r, needle)).map((r) => r.path),
            paths,
            JSON.stringify(typed),
        );
    }
});

test("rows sort by path's code points and by version, equal rows keeping their order", () => {
    const v = (text, stores) => found(text, stores);
    const rows = [
        row("b.bin", v("200000_01_01_01", 6), 0),
        row("a.bin", v("300000_01_01_01", 6), 1),
        row("c.bin", NOT_FOUND, 2),
        row("d.bin", EMPTY, 3),
        row("e.bin", v("100000_01_01_01", 6), 4),
        row("f.bin", PENDING, 5),
        row("g.bin", v("100000_01_01_01", 7), 6),
        row("h.bin", v("100000_01_01_01", 6), 7),
        row("\u00c9.bin", NOT_FOUND, 8),
        row("Z.bin", NOT_FOUND, 9),
    ];
    const cases = [
        [
            "version",
            true,
            [
                "e.bin",
                "h.bin",
                "g.bin",
                "b.bin",
                "a.bin",
                "c.bin",
                "\u00c9.bin",
                "Z.bin",
                "d.bin",
                "f.bin",
            ],
        ],
        [
            "version",
            false,
            [
                "f.bin",
                "d.bin",
                "c.bin",
                "\u00c9.bin",
                "Z.bin",
                "a.bin",
                "b.bin",
                "g.bin",
                "e.bin",
                "h.bin",
            ],
        ],
        [
            "path",
            true,
            [
                "Z.bin",
                "a.bin",
                "b.bin",
                "c.bin",
                "d.bin",
                "e.bin",
                "f.bin",
                "g.bin",
                "h.bin",
                "\u00c9.bin",
            ],
        ],
        [
            "path",
            false,
            [
                "\u00c9.bin",
                "h.bin",
                "g.bin",
                "f.bin",
                "e.bin",
                "d.bin",
                "c.bin",
                "b.bin",
                "a.bin",
                "Z.bin",
            ],
        ],
    ];
    for (const [key, ascending, paths] of cases) {
        assert.deepEqual(
            rows
                .slice()
                .sort(rowOrder(key, ascending))
                .map((r) => r.path),
            paths,
            `${key} ${ascending}`,
        );
    }
});

test("the summary says what was read, and how much the filter shows", () => {
    const counts = (found, notFound, errors, empty, damaged = 0, cut = 0) => ({
        found,
        "not-found": notFound,
        "read-error": errors,
        empty,
        damaged,
        cut,
    });
    const cases = [
        [
            { counts: counts(0, 0, 0, 0), total: 0, done: 0, shown: 0, filtering: false },
            "No images yet.",
        ],
        [
            { counts: counts(1, 0, 0, 0), total: 1, done: 1, shown: 1, filtering: false },
            "1 image: 1 found, 0 not found, 0 read errors.",
        ],
        [
            { counts: counts(2, 1, 5, 1), total: 8, done: 8, shown: 8, filtering: false },
            "8 images: 2 found, 1 not found, 5 read errors (1 empty file).",
        ],
        [
            { counts: counts(1, 0, 1, 2), total: 9, done: 4, shown: 2, filtering: true },
            "9 images: 1 found, 0 not found, 1 read error (2 empty files) (4 read so far). Showing 2 of 9.",
        ],
        [
            { counts: counts(3, 0, 0, 0, 1, 0), total: 3, done: 3, shown: 3, filtering: false },
            "3 images: 3 found, 0 not found, 0 read errors. 1 image damaged.",
        ],
        [
            { counts: counts(5, 0, 0, 0, 2, 1), total: 5, done: 5, shown: 1, filtering: true },
            "5 images: 5 found, 0 not found, 0 read errors. 2 images damaged, 1 image cut short. Showing 1 of 5.",
        ],
    ];
    for (const [numbers, text] of cases) {
        assert.equal(summaryText(numbers), text);
    }
});
