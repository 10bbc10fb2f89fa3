// How names are shown: every pair of different names looks different, names in any script read
// as they are written, and every piece keeps the name's own characters.
import assert from "node:assert/strict";
import { test } from "node:test";

import { namePieces, shownText } from "../../../web/names.js";

// [name, as copied (spaces as they are), as a tooltip shows it]
const SHOWN = [
    ["fw/141126.bin", "fw/141126.bin", "fw/141126.bin"],
    ["a b.bin", "a b.bin", "a b.bin"],
    ["two  spaces.bin", "two  spaces.bin", "two\u2423\u2423spaces.bin"],
    ["three   spaces.bin", "three   spaces.bin", "three\u2423\u2423\u2423spaces.bin"],
    [" lead.bin", " lead.bin", "\u2423lead.bin"],
    ["trail.bin ", "trail.bin ", "trail.bin\u2423"],
    ["dir /name.bin", "dir /name.bin", "dir\u2423/name.bin"],
    ["dir/ name.bin", "dir/ name.bin", "dir/\u2423name.bin"],
    ["no\u00a0break.bin", "no<U+00A0>break.bin", "no<U+00A0>break.bin"],
    ["ideographic\u3000space", "ideographic<U+3000>space", "ideographic<U+3000>space"],
    ["braille\u2800blank", "braille<U+2800>blank", "braille<U+2800>blank"],
    ["open\u2423box", "open<U+2423>box", "open<U+2423>box"],
    ["line\nbreak.bin", "line\\nbreak.bin", "line\\nbreak.bin"],
    ["cr\rtab\t.bin", "cr\\rtab\\t.bin", "cr\\rtab\\t.bin"],
    ["bell\u0007.bin", "bell<U+0007>.bin", "bell<U+0007>.bin"],
    ["\u202egnp.bin", "<U+202E>gnp.bin", "<U+202E>gnp.bin"],
    ["lrm\u200e.bin", "lrm<U+200E>.bin", "lrm<U+200E>.bin"],
    ["zwsp\u200b.bin", "zwsp<U+200B>.bin", "zwsp<U+200B>.bin"],
    ["soft\u00adhyphen", "soft<U+00AD>hyphen", "soft<U+00AD>hyphen"],
    ["bom\ufeff.bin", "bom<U+FEFF>.bin", "bom<U+FEFF>.bin"],
    ["line\u2028sep", "line<U+2028>sep", "line<U+2028>sep"],
    ["lone\ud800.bin", "lone<U+D800>.bin", "lone<U+D800>.bin"],
    // Characters that draw nothing where they stand.
    ["tag\u{e0041}.bin", "tag<U+E0041>.bin", "tag<U+E0041>.bin"],
    ["cgj\u034f.bin", "cgj<U+034F>.bin", "cgj<U+034F>.bin"],
    ["x\ufe0f.bin", "x<U+FE0F>.bin", "x<U+FE0F>.bin"],
    ["a\u200db.bin", "a<U+200D>b.bin", "a<U+200D>b.bin"],
    ["a\u200cb.bin", "a<U+200C>b.bin", "a<U+200C>b.bin"],
    ["a\u180bb.bin", "a<U+180B>b.bin", "a<U+180B>b.bin"],
    ["han\u{e0100}", "han<U+E0100>", "han<U+E0100>"],
    // A letter in pieces where Unicode has it whole, or in a form it replaces.
    ["cafe\u0301.bin", "cafe<U+0301>.bin", "cafe<U+0301>.bin"],
    ["caf\u00e9.bin", "caf\u00e9.bin", "caf\u00e9.bin"],
    ["\u212bngstr\u00f6m", "<U+212B>ngstr\u00f6m", "<U+212B>ngstr\u00f6m"],
    ["\u1100\u1161", "\u1100<U+1161>", "\u1100<U+1161>"],
    // Text of the name that looks like a mark.
    ["back\\nslash.bin", "back\\\\nslash.bin", "back\\\\nslash.bin"],
    ["text<U+202E>.bin", "text\\<U+202E>.bin", "text\\<U+202E>.bin"],
    ["text<u+202e>.bin", "text\\<u+202e>.bin", "text\\<u+202e>.bin"],
    ["a<b>c.bin", "a<b>c.bin", "a<b>c.bin"],
    ["<img src=x>.bin", "<img src=x>.bin", "<img src=x>.bin"],
    // Scripts and emoji whose joiners and selectors do visible work read as they are.
    [
        "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.bin",
        "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.bin",
        "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.bin",
    ],
    [
        "\u0915\u094d\u200d\u0937.bin",
        "\u0915\u094d\u200d\u0937.bin",
        "\u0915\u094d\u200d\u0937.bin",
    ],
    [
        "\u{1f468}\u200d\u{1f469}\u200d\u{1f467}.bin",
        "\u{1f468}\u200d\u{1f469}\u200d\u{1f467}.bin",
        "\u{1f468}\u200d\u{1f469}\u200d\u{1f467}.bin",
    ],
    [
        "\u{1f3f3}\ufe0f\u200d\u{1f308}.bin",
        "\u{1f3f3}\ufe0f\u200d\u{1f308}.bin",
        "\u{1f3f3}\ufe0f\u200d\u{1f308}.bin",
    ],
    [
        "\u{1f469}\u{1f3fd}\u200d\u{1f4bb}",
        "\u{1f469}\u{1f3fd}\u200d\u{1f4bb}",
        "\u{1f469}\u{1f3fd}\u200d\u{1f4bb}",
    ],
    ["\u2764\ufe0f.bin", "\u2764\ufe0f.bin", "\u2764\ufe0f.bin"],
    ["1\ufe0f\u20e3.bin", "1\ufe0f\u20e3.bin", "1\ufe0f\u20e3.bin"],
    [
        "\u{1f3f4}\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}",
        "\u{1f3f4}\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}",
        "\u{1f3f4}\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}",
    ],
    ["\u845b\u{e0100}", "\u845b\u{e0100}", "\u845b\u{e0100}"],
    ["\u1820\u180b\u1821", "\u1820\u180b\u1821", "\u1820\u180b\u1821"],
    [
        "\u092a\u094d\u0930\u093e\u0902\u0917\u0923",
        "\u092a\u094d\u0930\u093e\u0902\u0917\u0923",
        "\u092a\u094d\u0930\u093e\u0902\u0917\u0923",
    ],
    [
        "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin",
        "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin",
        "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin",
    ],
    ["\u56fa\u4ef6/\u7a7a.bin", "\u56fa\u4ef6/\u7a7a.bin", "\u56fa\u4ef6/\u7a7a.bin"],
    // A flag's tags without its flag, or a joiner between an emoji and a letter, do nothing.
    ["\u{e0067}\u{e007f}", "<U+E0067><U+E007F>", "<U+E0067><U+E007F>"],
    ["\u{1f600}\u200dx", "\u{1f600}<U+200D>x", "\u{1f600}<U+200D>x"],
];

test("each name is shown as a table of cases says", () => {
    for (const [name, copied, tooltip] of SHOWN) {
        assert.equal(shownText(name), copied, JSON.stringify(name));
        assert.equal(shownText(name, "visible"), tooltip, JSON.stringify(name));
    }
});

test("every piece keeps the name's own characters", () => {
    for (const [name] of SHOWN) {
        assert.equal(
            namePieces(name)
                .map((piece) => piece.raw)
                .join(""),
            name,
            JSON.stringify(name),
        );
    }
});

// What a person sees: a tooltip has no style, so anything in it that draws nothing, or that
// could be taken for another character, would let two names pass for one.
const UNSEEN =
    /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000\u2800]|^ | $| {2}/u;

test("no two names of the table are shown alike, and no shown name hides a character", () => {
    for (const spaces of ["as-is", "visible"]) {
        const seen = new Map();
        for (const [name] of SHOWN) {
            const shown = shownText(name, spaces);
            assert.ok(
                !seen.has(shown),
                `${JSON.stringify(name)} and ${JSON.stringify(seen.get(shown))}`,
            );
            seen.set(shown, name);
        }
    }
    for (const [name, , tooltip] of SHOWN) {
        const natural = /[\u200c\u200d\ufe0f\u180b\u{e0020}-\u{e007f}\u{e0100}-\u{e01ef}]/u.test(
            tooltip,
        );
        assert.ok(natural || !UNSEEN.test(tooltip), JSON.stringify(name));
    }
});

// The pairs that were seen to draw the same pixels, and text that reads like a mark.
const PAIRS = [
    ["two  spaces.bin", "two spaces.bin"],
    ["trail.bin ", "trail.bin"],
    ["three   spaces.bin", "three spaces.bin"],
    ["no\u00a0break.bin", "no break.bin"],
    ["caf\u00e9.bin", "cafe\u0301.bin"],
    ["a\u{e0041}.bin", "a.bin"],
    ["a\u034f.bin", "a.bin"],
    ["a\ufe0f.bin", "a.bin"],
    ["a\u200d.bin", "a.bin"],
    ["a\u180b.bin", "a.bin"],
    ["line\nbreak.bin", "line\\nbreak.bin"],
    ["\u202egnp.bin", "<U+202E>gnp.bin"],
    [" lead.bin", "lead.bin"],
];

test("names of each pair are shown differently, copied and as a tooltip", () => {
    for (const [a, b] of PAIRS) {
        assert.notEqual(shownText(a), shownText(b), JSON.stringify([a, b]));
        assert.notEqual(shownText(a, "visible"), shownText(b, "visible"), JSON.stringify([a, b]));
    }
});

test("pieces say how each part is shown", () => {
    assert.deepEqual(namePieces("a  b\\<U+1>\n"), [
        { kind: "text", text: "a", raw: "a" },
        { kind: "space", text: " ", raw: " " },
        { kind: "space", text: " ", raw: " " },
        { kind: "text", text: "b", raw: "b" },
        { kind: "escape", text: "\\\\", raw: "\\" },
        { kind: "escape", text: "\\<", raw: "<" },
        { kind: "text", text: "U+1>", raw: "U+1>" },
        { kind: "mark", text: "\\n", raw: "\n" },
    ]);
    assert.deepEqual(namePieces(""), []);
});
