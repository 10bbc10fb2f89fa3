// The list of results: only the rows in view, and a few around them, are in the table; spacers
// above and below stand for the rest. Rows that stay in view stay in place, untouched, and a
// row that holds a selection is kept, out of sight, while it is scrolled away, so that a
// selection survives any scrolling.
import { namePieces, shownText } from "./names.js";
import { PENDING, UNREADABLE, hasReason } from "./outcomes.js";
import {
    isMapped,
    keyDistance,
    listHeight,
    movedPlace,
    pageOf,
    pageStep,
    placeAfterScroll,
    wheelDistance,
} from "./scroll.js";

// Rows drawn above and below those in view, so that scrolling shows no gap.
const ROWS_AROUND_VIEW = 20;
// Rows kept for a selection while they are out of view, at most.
const KEPT_MOST = 200;

const list = {
    table: null,
    body: null,
    // The rows shown, in order; each row is { path, outcome, check, element, viewIndex, stamp }.
    view: [],
    // A row's height, and that of a row with a reason on a line of its own.
    heights: { short: 0, tall: 0 },
    // Over the view: how many rows with a reason come before each (a Fenwick tree).
    tall: new Int32Array(1),
    tallCount: 0,
    stamp: 0,
    drawn: { first: -1, last: -1, count: -1, above: -1, below: -1 },
    // Where the list stands, in pixels of rows from the page's top, and the page's scroll
    // position and layout when last drawn (see scroll.js).
    place: 0,
    lastY: 0,
    layout: null,
    pool: [],
    spacers: null,
    // Rows to be measured again before the next drawing (the width has changed).
    remeasure: false,
};

// ---- names --------------------------------------------------------------------------------------

// A name into an element: its marks, escapes and spaces that would not show set apart (see
// the style), each keeping the name's own characters for a copy.
export function showName(element, name) {
    const pieces = namePieces(name);
    if (pieces.length === 0 || (pieces.length === 1 && pieces[0].kind === "text")) {
        element.textContent = name;
        return;
    }
    element.replaceChildren(
        ...pieces.map((piece) => {
            if (piece.kind === "text") {
                return piece.text;
            }
            const span = document.createElement("span");
            span.className = piece.kind;
            span.textContent = piece.text;
            span.dataset.raw = piece.raw;
            return span;
        }),
    );
}

// ---- rows ---------------------------------------------------------------------------------------

// The console's words, and on a line of their own under them, why an image could not be read
// or what its checksums say.
function showOutcome(cell, row) {
    const { outcome, check } = row;
    cell.className = `outcome ${outcome.kind}`;
    cell.firstChild.textContent = outcome.text;
    cell.children[1].textContent = outcome.reason ? `(${outcome.reason})` : "";
    cell.lastChild.className = check ? `check ${check.kind}` : "check";
    cell.lastChild.textContent = check ? check.text : "";
}

// Whether a row has that second line.
function isTall(row) {
    return hasReason(row.outcome) || (row.check !== null && row.check !== undefined);
}

// A path is one line, cut from its start when it does not fit (see the style), its folder
// before its name. The roles are spelt out: a narrow screen lays the cells out as blocks,
// which would otherwise cost them their meaning as a table for a screen reader.
function makeRowElement() {
    const tr = document.createElement("tr");
    tr.setAttribute("role", "row");
    const path = document.createElement("td");
    path.className = "path";
    path.setAttribute("role", "cell");
    const line = document.createElement("div");
    line.className = "path-line";
    const text = document.createElement("span");
    text.className = "path-text";
    text.dir = "ltr";
    const folder = document.createElement("span");
    folder.className = "folder";
    const name = document.createElement("span");
    name.className = "name";
    text.append(folder, name);
    line.append(text);
    path.append(line);
    const outcome = document.createElement("td");
    outcome.setAttribute("role", "cell");
    const words = document.createElement("span");
    words.className = "words";
    const reason = document.createElement("span");
    reason.className = "reason";
    const check = document.createElement("span");
    check.className = "check";
    outcome.append(words, reason, check);
    tr.append(path, outcome);
    return tr;
}

function fillRowElement(tr, row) {
    const cut = row.path.lastIndexOf("/") + 1;
    const text = tr.cells[0].firstChild.firstChild;
    showName(text.firstChild, row.path.slice(0, cut));
    showName(text.lastChild, row.path.slice(cut));
    tr.cells[0].title = shownText(row.path, "visible");
    showOutcome(tr.cells[1], row);
    row.element = tr;
    tr.row = row;
}

// Space for the rows not drawn, so that the page scrolls as if they were there.
function makeSpacer() {
    const tr = document.createElement("tr");
    tr.className = "spacer";
    tr.setAttribute("aria-hidden", "true");
    const td = document.createElement("td");
    td.colSpan = 2;
    tr.append(td);
    return tr;
}

// ---- where rows sit -----------------------------------------------------------------------------

// The rows shown, from now on: where each sits is worked out anew.
export function showRows(view) {
    list.view = view;
    const count = view.length;
    const tree = new Int32Array(count + 1);
    for (let i = 0; i < count; i += 1) {
        view[i].viewIndex = i;
        if (isTall(view[i])) {
            tree[i + 1] += 1;
        }
    }
    for (let i = 1; i <= count; i += 1) {
        const parent = i + (i & -i);
        if (parent <= count) {
            tree[parent] += tree[i];
        }
    }
    list.tall = tree;
    list.tallCount = tallBefore(count);
    list.drawn.count = -1;
}

// How many rows with a reason come before view[i].
function tallBefore(i) {
    let sum = 0;
    for (let k = i; k > 0; k -= k & -k) {
        sum += list.tall[k];
    }
    return sum;
}

// A row's outcome has come: drawn at once if it is in the table, and taller from now on if it
// has a reason.
export function rowSettled(row) {
    if (isTall(row) && list.view[row.viewIndex] === row) {
        const tree = list.tall;
        for (let k = row.viewIndex + 1; k < tree.length; k += k & -k) {
            tree[k] += 1;
        }
        list.tallCount += 1;
    }
    if (row.element !== null) {
        showOutcome(row.element.cells[1], row);
    }
    list.drawn.count = -1;
}

function rowTop(i) {
    const { short, tall } = list.heights;
    return i * short + tallBefore(i) * (tall - short);
}

function rowsHeight() {
    const { short, tall } = list.heights;
    return list.view.length * short + list.tallCount * (tall - short);
}

// The row whose box holds y, or the count of rows when y lies past them all.
function rowAt(y) {
    let low = 0;
    let high = list.view.length;
    while (low < high) {
        const middle = (low + high + 1) >> 1;
        if (rowTop(middle) <= y) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// The row at the window's top, and how much of it is above the window, while the window shows
// rows; null before they have a height.
function rowAtTop() {
    const into = list.layout === null ? 0 : list.place - list.layout.listTop;
    if (list.heights.short === 0 || into <= 0 || list.view.length === 0) {
        return null;
    }
    const index = Math.min(rowAt(into), list.view.length - 1);
    return { index, part: (into - rowTop(index)) / (rowTop(index + 1) - rowTop(index)) };
}

// A row's height is measured as the distance from its top to the next row's, among rows: the
// rows' shared borders and a first or last row's make a lone row's box differ.
function measureRowHeights() {
    const probes = [0, 1, 2].map(() => {
        const probe = makeRowElement();
        fillRowElement(probe, { path: "x", outcome: PENDING, check: null, element: null });
        return probe;
    });
    list.body.prepend(...probes);
    const top = (i) => probes[i].getBoundingClientRect().top;
    list.heights.short = top(2) - top(1) || 32;
    showOutcome(probes[1].cells[1], { outcome: UNREADABLE, check: null });
    list.heights.tall = top(2) - top(1) || 2 * list.heights.short;
    for (const probe of probes) {
        probe.remove();
    }
    list.drawn.count = -1;
}

// ---- drawing ------------------------------------------------------------------------------------

function windowHeight() {
    return window.innerHeight || document.documentElement.clientHeight;
}

// Only the rows in view, and a few around them, are in the table, where the list's place puts
// them; the page is scrolled to match the place where the list is mapped.
export function drawList() {
    const view = list.view;
    const count = view.length;
    list.table.setAttribute("aria-rowcount", String(count + 1));
    let top = null;
    if (list.remeasure || list.heights.short === 0) {
        top = rowAtTop();
        measureRowHeights();
        list.remeasure = false;
    }
    const total = rowsHeight();
    const height = listHeight(total);
    const viewHeight = windowHeight();
    const bodyBox = list.body.getBoundingClientRect();
    const scrolled = window.scrollY;
    const layout = {
        listTop: bodyBox.top + scrolled,
        total,
        height,
        viewHeight,
        // The page as it will be once the list is `height` tall.
        scrollMost: Math.max(
            document.documentElement.scrollHeight - bodyBox.height + height - viewHeight,
            0,
        ),
    };
    // The browser moved the page since it was last drawn: the list's place follows.
    if (scrolled !== list.lastY && list.layout !== null) {
        list.place = placeAfterScroll(list.layout, list.place, list.lastY, scrolled);
    }
    if (top !== null) {
        // Rows of a new height (a new width): the row at the window's top stays there.
        const { index, part } = top;
        list.place = layout.listTop + rowTop(index) + part * (rowTop(index + 1) - rowTop(index));
    } else if (!isMapped(layout)) {
        list.place = scrolled;
    }
    list.place = movedPlace(layout, list.place, 0);
    list.layout = layout;
    const wanted = pageOf(layout, list.place);
    placeRows(layout, wanted);
    if (Math.abs(wanted - scrolled) >= 0.5) {
        window.scrollTo(0, wanted);
        if (window.scrollY !== wanted) {
            placeRows(layout, window.scrollY);
        }
    }
    list.lastY = window.scrollY;
}

// The rows in view when the page stands at `page`, and their spacers.
function placeRows(layout, page) {
    const view = list.view;
    const count = view.length;
    const { listTop, height, viewHeight } = layout;
    // Row i sits at rowTop(i) + shift in the list.
    const shift = page - list.place;
    const start = list.place - listTop;
    // Never above the list's top or below its end (but for what rounding leaves).
    let first = Math.max(rowAt(start) - ROWS_AROUND_VIEW, 0);
    while (first < count && rowTop(first) + shift < -1) {
        first += 1;
    }
    let last = Math.min(rowAt(start + viewHeight) + 1 + ROWS_AROUND_VIEW, count);
    while (last > first && rowTop(last) + shift > height + 1) {
        last -= 1;
    }
    first = Math.min(first, last);
    const above = first < last ? Math.max(rowTop(first) + shift, 0) : 0;
    const drawn = list.drawn;
    if (drawn.first !== first || drawn.last !== last || drawn.count !== count) {
        drawRows(first, last);
        drawn.first = first;
        drawn.last = last;
        drawn.count = count;
    }
    const block = first < last ? rowTop(last) - rowTop(first) : 0;
    const below = Math.max(height - above - block, 0);
    if (drawn.above !== above || drawn.below !== below) {
        list.spacers.above.firstChild.style.height = `${above}px`;
        list.spacers.below.firstChild.style.height = `${below}px`;
        drawn.above = above;
        drawn.below = below;
    }
}

// The range of the selection, when there is one to keep.
function selectedRange() {
    const selection = document.getSelection();
    if (selection === null || selection.rangeCount === 0 || selection.isCollapsed) {
        return null;
    }
    return selection.getRangeAt(0);
}

function keep(tr, kept) {
    tr.classList.toggle("kept", kept);
    if (kept) {
        tr.setAttribute("aria-hidden", "true");
        tr.removeAttribute("aria-rowindex");
    } else {
        tr.removeAttribute("aria-hidden");
    }
}

function drawRows(first, last) {
    const view = list.view;
    const body = list.body;
    const stamp = (list.stamp += 1);
    for (let i = first; i < last; i += 1) {
        view[i].stamp = stamp;
    }
    const range = selectedRange();
    let kept = 0;
    for (const tr of Array.from(body.children)) {
        if (tr.className === "spacer") {
            continue;
        }
        const row = tr.row;
        if (row && row.stamp === stamp && row.element === tr) {
            // Back in view: in its place among the rows again, so that it need not move.
            if (tr.classList.contains("kept")) {
                keep(tr, false);
            }
            continue;
        }
        if (
            row &&
            row.element === tr &&
            range !== null &&
            kept < KEPT_MOST &&
            range.intersectsNode(tr)
        ) {
            // Moved or taken out, it would lose the selection: it stays where it is, unseen.
            kept += 1;
            keep(tr, true);
            continue;
        }
        if (row && row.element === tr) {
            row.element = null;
        }
        tr.row = null;
        keep(tr, false);
        tr.remove();
        list.pool.push(tr);
    }
    if (list.spacers.above.parentNode !== body) {
        body.prepend(list.spacers.above);
        body.append(list.spacers.below);
    }
    const next = (tr) => {
        let after = tr.nextSibling;
        while (after !== null && after.classList.contains("kept")) {
            after = after.nextSibling;
        }
        return after;
    };
    let cursor = next(list.spacers.above);
    for (let i = first; i < last; i += 1) {
        const row = view[i];
        let tr = row.element;
        if (tr === null) {
            tr = list.pool.pop() || makeRowElement();
            fillRowElement(tr, row);
        }
        // The header is row 1.
        const index = String(i + 2);
        if (tr.getAttribute("aria-rowindex") !== index) {
            tr.setAttribute("aria-rowindex", index);
        }
        if (tr === cursor) {
            cursor = next(cursor);
        } else {
            body.insertBefore(tr, cursor);
        }
    }
    list.pool.length = Math.min(list.pool.length, 200);
}

// ---- moving the list ----------------------------------------------------------------------------

function step() {
    return pageStep(windowHeight(), Math.max(list.heights.tall, list.heights.short));
}

function mapped() {
    return list.layout !== null && isMapped(list.layout);
}

function moveBy(distance) {
    list.place = movedPlace(list.layout, list.place, distance);
    drawList();
}

// Where a key means text or a press, not a scroll.
function takesKeys(target, key) {
    if (!(target instanceof Element)) {
        return false;
    }
    if (
        target.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])")
    ) {
        return true;
    }
    return key === " " && target.closest("button, a[href], summary") !== null;
}

// ---- copying ------------------------------------------------------------------------------------

// The name's own characters of what is selected in the rows: a mark, an escape or a space set
// apart stands for the characters it shows; cells are parted by a tab, rows by a line break.
export function selectedText(range) {
    const common = range.commonAncestorContainer;
    const walker = document.createTreeWalker(common, NodeFilter.SHOW_TEXT);
    let node = common.nodeType === Node.TEXT_NODE ? common : walker.nextNode();
    let text = "";
    let lastPiece = null;
    let lastCell = null;
    let lastPart = null;
    while (node !== null) {
        const parent = node.parentElement;
        const cell = parent.closest("td");
        if (range.intersectsNode(node) && cell !== null && !cell.closest(".spacer")) {
            const part = parent.closest(".words, .reason, .check, .path-text");
            if (lastCell !== null && cell !== lastCell) {
                text += cell.parentElement === lastCell.parentElement ? "\t" : "\n";
            } else if (lastPart !== null && part !== lastPart) {
                text += " ";
            }
            const piece = parent.closest("[data-raw]");
            if (piece !== null) {
                if (piece !== lastPiece) {
                    text += piece.dataset.raw;
                }
                lastPiece = piece;
            } else {
                const from = node === range.startContainer ? range.startOffset : 0;
                const to = node === range.endContainer ? range.endOffset : node.data.length;
                text += node.data.slice(from, to);
            }
            lastCell = cell;
            lastPart = part;
        }
        node = walker.nextNode();
    }
    return text;
}

// ---- starting -----------------------------------------------------------------------------------

export function startList(table, scheduleDraw) {
    list.table = table;
    list.body = table.tBodies[0];
    list.spacers = { above: makeSpacer(), below: makeSpacer() };
    window.addEventListener("scroll", scheduleDraw, { passive: true });
    window.addEventListener("resize", () => {
        list.remeasure = true;
        scheduleDraw();
    });
    // While the list is mapped, wheel and keys move its place one to one (see scroll.js).
    window.addEventListener(
        "wheel",
        (event) => {
            if (
                !mapped() ||
                event.defaultPrevented ||
                event.ctrlKey ||
                event.deltaY === 0 ||
                Math.abs(event.deltaX) > Math.abs(event.deltaY)
            ) {
                return;
            }
            event.preventDefault();
            moveBy(wheelDistance(event.deltaY, event.deltaMode, step()));
        },
        { passive: false },
    );
    document.addEventListener("keydown", (event) => {
        if (
            !mapped() ||
            event.defaultPrevented ||
            event.altKey ||
            event.ctrlKey ||
            event.metaKey ||
            takesKeys(event.target, event.key)
        ) {
            return;
        }
        const distance = keyDistance(event.key, event.shiftKey, step());
        if (distance !== null) {
            event.preventDefault();
            moveBy(distance);
        }
    });
    document.addEventListener("copy", (event) => {
        const range = selectedRange();
        if (
            range === null ||
            !event.clipboardData ||
            !list.body.contains(range.startContainer) ||
            !list.body.contains(range.endContainer)
        ) {
            return;
        }
        event.clipboardData.setData("text/plain", selectedText(range));
        event.preventDefault();
    });
}
