// How a name is shown so that two different names never look alike, while names in any script
// still read as they are written. A name is cut into pieces:
//  - "text": characters shown as they are;
//  - "mark": a character that would draw nothing, break the line, turn the text around or look
//    like another, shown as a mark (`\n`, `\r`, `\t` or `<U+202E>`);
//  - "escape": a backslash, or a `<` that starts `U+`, shown after a backslash (`\\`, `\<`),
//    so that text in a name can never be read as a mark;
//  - "space": a space that would not show by itself (at the start or end of the name or of a
//    folder's name, or one of two or more in a row).
// Every piece keeps the name's own characters (`raw`), for copying and saving.

const NAMED = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };
// What a space that would not show is written as where no style can show it (a tooltip).
export const VISIBLE_SPACE = "\u2423";

// Characters that draw nothing or pass for others: controls, format characters (direction
// marks and overrides among them), line and paragraph separators, every space but the plain
// one, lone surrogates, whatever Unicode says a renderer may leave undrawn, the blank braille
// pattern, and the sign that stands for a space here.
const HIDDEN = new RegExp(
    "^[\\p{Cc}\\p{Cf}\\p{Zl}\\p{Zp}\\p{Cs}\\p{Default_Ignorable_Code_Point}" +
        "\\u00a0\\u1680\\u2000-\\u200a\\u202f\\u205f\\u3000\\u2800\\u2423]$",
    "u",
);

// Scripts whose letters join or form conjuncts, where ZWJ and ZWNJ change how a word is drawn.
const JOINING_SCRIPTS = (
    "Arab Syrc Nkoo Mong Mand Adlm Rohg Phag Deva Beng Guru Gujr Orya Taml Telu Knda Mlym Sinh " +
    "Mymr Khmr Tibt Thaa"
).split(" ");
const JOINING = new RegExp(
    `^[${JOINING_SCRIPTS.map((code) => `\\p{scx=${code}}`).join("")}]$`,
    "u",
);
const PICTOGRAPH = /^\p{Extended_Pictographic}$/u;
// What may stand before the ZWJ of an emoji sequence: a pictograph, a skin tone, or the
// selector that asks for an emoji's picture.
const EMOJI_BEFORE_JOINER = /^[\p{Extended_Pictographic}\p{Emoji_Modifier}\ufe0f]$/u;
const EMOJI = /^\p{Emoji}$/u;
const IDEOGRAPH = /^\p{Ideographic}$/u;
const MONGOLIAN = /^\p{scx=Mong}$/u;
// Characters that attach to the one before them: together they are one letter as drawn.
const ATTACHED = /^[\p{M}\u1160-\u11ff\ud7b0-\ud7ff]$/u;

const BLACK_FLAG = "\u{1f3f4}";
const CANCEL_TAG = "\u{e007f}";

function isTag(character) {
    const code = character.codePointAt(0);
    return code >= 0xe0020 && code <= 0xe007e;
}

// A flag's tag sequence (U+1F3F4, tags, U+E007F): the tags name the flag drawn.
function inFlagSequence(characters, i) {
    let start = i;
    while (start > 0 && isTag(characters[start - 1])) {
        start -= 1;
    }
    let end = i;
    while (end < characters.length && isTag(characters[end])) {
        end += 1;
    }
    return end > start && characters[start - 1] === BLACK_FLAG && characters[end] === CANCEL_TAG;
}

function test(pattern, character) {
    return character !== undefined && pattern.test(character);
}

// Whether a character that draws nothing by itself does visible work where it stands: the
// joiners of emoji sequences and of joining and Indic scripts, the selectors of an emoji's
// picture, of an ideograph's variant and of a Mongolian letter's form, and a flag's tags.
// Anywhere else it would only make a name pass for another.
function doesVisibleWork(characters, i) {
    const code = characters[i].codePointAt(0);
    const before = characters[i - 1];
    const after = characters[i + 1];
    if (code === 0x200d) {
        return (
            (test(EMOJI_BEFORE_JOINER, before) && test(PICTOGRAPH, after)) ||
            (test(JOINING, before) && test(JOINING, after))
        );
    }
    if (code === 0x200c) {
        return test(JOINING, before) && test(JOINING, after);
    }
    if (code === 0xfe0e || code === 0xfe0f) {
        return test(EMOJI, before);
    }
    if (code >= 0xe0100 && code <= 0xe01ef) {
        return test(IDEOGRAPH, before);
    }
    if (code === 0x180b || code === 0x180c || code === 0x180d || code === 0x180f) {
        return test(MONGOLIAN, before);
    }
    if (code >= 0xe0020 && code <= 0xe007f) {
        return inFlagSequence(characters, i);
    }
    return false;
}

// Which characters belong to a letter stored in pieces where Unicode has it whole (`e` and
// U+0301 for `é`), or to one stored in a form that Unicode replaces by another (U+212B for
// `Å`): drawn, such a letter looks like the whole one, so its pieces are marked. Null when
// the name has none.
function composableFlags(characters) {
    const name = characters.join("");
    if (name.normalize("NFC") === name) {
        return null;
    }
    const flags = new Array(characters.length).fill(false);
    let start = 0;
    while (start < characters.length) {
        let end = start + 1;
        while (end < characters.length && ATTACHED.test(characters[end])) {
            end += 1;
        }
        const letter = characters.slice(start, end).join("");
        if (letter.normalize("NFC") !== letter) {
            const first = characters[start];
            const from = first.normalize("NFC") === first ? start + 1 : start;
            for (let k = from; k < end; k += 1) {
                flags[k] = true;
            }
        }
        start = end;
    }
    return flags;
}

export function markOf(character) {
    const code = character.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
    return NAMED[character] || `<U+${code}>`;
}

// A space shows by itself only between two other characters of one name: not at either end,
// not beside a folder's slash, not next to another space.
function spaceShows(characters, i) {
    const before = characters[i - 1];
    const after = characters[i + 1];
    return (
        before !== undefined &&
        after !== undefined &&
        before !== " " &&
        after !== " " &&
        before !== "/" &&
        after !== "/"
    );
}

// Printable ASCII with nothing to escape, and no space that would not show: most names.
const PLAIN_ASCII = /^[ !-;=-[\]-~]*$/;
const HIDING_SPACE = /^ | $| {2}|\/ | \//;

export function namePieces(name) {
    if (PLAIN_ASCII.test(name) && !HIDING_SPACE.test(name)) {
        return name === "" ? [] : [{ kind: "text", text: name, raw: name }];
    }
    const characters = Array.from(name);
    const composable = composableFlags(characters);
    const pieces = [];
    let text = "";
    const add = (kind, shown, raw) => {
        if (text !== "") {
            pieces.push({ kind: "text", text, raw: text });
            text = "";
        }
        pieces.push({ kind, text: shown, raw });
    };
    characters.forEach((character, i) => {
        if (character === " ") {
            if (spaceShows(characters, i)) {
                text += character;
            } else {
                add("space", " ", " ");
            }
        } else if (character === "\\") {
            add("escape", "\\\\", "\\");
        } else if (
            character === "<" &&
            (characters[i + 1] === "U" || characters[i + 1] === "u") &&
            characters[i + 2] === "+"
        ) {
            add("escape", "\\<", "<");
        } else if (
            (HIDDEN.test(character) && !doesVisibleWork(characters, i)) ||
            (composable !== null && composable[i])
        ) {
            add("mark", markOf(character), character);
        } else {
            text += character;
        }
    });
    if (text !== "") {
        pieces.push({ kind: "text", text, raw: text });
    }
    return pieces;
}

// A name as plain text: where it is copied (spaces as they are) or shown without style, as a
// tooltip is (spaces that would not show as VISIBLE_SPACE).
export function shownText(name, spaces = "as-is") {
    const pieces = namePieces(name);
    if (pieces.length === 1 && pieces[0].kind === "text") {
        return pieces[0].text;
    }
    let shown = "";
    for (const piece of pieces) {
        shown += piece.kind === "space" && spaces === "visible" ? VISIBLE_SPACE : piece.text;
    }
    return shown;
}
