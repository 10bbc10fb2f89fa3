// Where the list stands as the page scrolls: small moves one to one, jumps onto the whole list,
// never backwards, never a row passed unseen, and both ends always reached.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
    LIST_HEIGHT_MOST,
    isMapped,
    keyDistance,
    listHeight,
    movedPlace,
    pageOf,
    pageStep,
    placeAfterScroll,
    placeMost,
    placeOf,
    wheelDistance,
} from "../../../web/scroll.js";

// A page with `above` px before the list and `below` px after it, `rows` rows of `row` px, seen
// through a window `viewHeight` tall: a million rows at a phone's width and at a desktop's,
// and a list short enough to need no mapping.
function layoutOf({ above, rows, row, below, viewHeight }) {
    const total = rows * row;
    const height = listHeight(total);
    return {
        listTop: above,
        total,
        height,
        viewHeight,
        scrollMost: above + height + below - viewHeight,
    };
}

const LAYOUTS = [
    { above: 900, rows: 1000000, row: 33, below: 300, viewHeight: 900 },
    { above: 1400, rows: 1000000, row: 90, below: 1200, viewHeight: 700 },
    { above: 600, rows: 1000000, row: 57, below: 200, viewHeight: 568 },
    { above: 900, rows: 200000, row: 33, below: 300, viewHeight: 900 },
];

test("the list is as tall as its rows, up to the most a browser lays out", () => {
    assert.equal(listHeight(1000), 1000);
    assert.equal(listHeight(LIST_HEIGHT_MOST), LIST_HEIGHT_MOST);
    assert.equal(listHeight(33000000), LIST_HEIGHT_MOST);
    assert.deepEqual(
        LAYOUTS.map((l) => isMapped(layoutOf(l))),
        [true, true, true, false],
    );
});

test("a place and the page's position map onto each other, in order, end to end", () => {
    for (const shape of LAYOUTS) {
        const layout = layoutOf(shape);
        const most = placeMost(layout);
        assert.equal(pageOf(layout, 0), 0);
        assert.equal(pageOf(layout, most), layout.scrollMost);
        let before = -1;
        for (let k = 0; k <= 1000; k += 1) {
            const place = (most * k) / 1000;
            const page = pageOf(layout, place);
            assert.ok(page > before, `${JSON.stringify(shape)} at ${place}`);
            assert.ok(Math.abs(placeOf(layout, page) - place) < 1e-6 * Math.max(place, 1));
            before = page;
        }
        // Above the list, the page is the page.
        assert.equal(pageOf(layout, shape.above / 2), shape.above / 2);
    }
});

// The rows a window shows at a place: [first, last] in px of the list, for a walk's checks.
function shown(layout, place) {
    return [place - layout.listTop, place - layout.listTop + layout.viewHeight];
}

// Each move of a walk shows, at its first pixel, no more than the pixel after the last one shown
// before (no row passed unseen), and never goes back.
function walk(layout, moves) {
    let place = movedPlace(layout, layout.listTop + layout.total / 2, 0);
    for (const distance of moves) {
        const [top, bottom] = shown(layout, place);
        const next = movedPlace(layout, place, distance);
        const [nextTop, nextBottom] = shown(layout, next);
        if (distance > 0) {
            assert.ok(nextTop >= top && nextTop <= bottom, `forward ${distance}`);
        } else {
            assert.ok(nextBottom <= bottom && nextBottom >= top, `back ${distance}`);
        }
        place = next;
    }
    return place;
}

test("wheel notches, arrow keys and pages move the list one to one, never past a window", () => {
    for (const shape of LAYOUTS) {
        const layout = layoutOf(shape);
        const step = pageStep(layout.viewHeight, shape.row);
        const moves = [
            wheelDistance(100, 0, step),
            wheelDistance(3, 1, step),
            wheelDistance(-100, 0, step),
            wheelDistance(5000, 0, step),
            wheelDistance(1, 2, step),
            keyDistance("ArrowDown", false, step),
            keyDistance("ArrowUp", false, step),
            keyDistance("PageDown", false, step),
            keyDistance("PageUp", false, step),
            keyDistance(" ", false, step),
            keyDistance(" ", true, step),
        ];
        const start = movedPlace(layout, layout.listTop + layout.total / 2, 0);
        assert.equal(movedPlace(layout, start, moves[0]) - start, 100);
        assert.equal(movedPlace(layout, start, moves[5]) - start, 40);
        walk(layout, moves);
        assert.equal(movedPlace(layout, start, keyDistance("Home", false, step)), 0);
        assert.equal(movedPlace(layout, start, keyDistance("End", false, step)), placeMost(layout));
        assert.equal(keyDistance("a", false, step), null);
    }
});

test("a page shows, wholly, the row after the last one wholly shown", () => {
    // Rows of two heights, as rows with a reason are taller.
    for (const [viewHeight, short, tall] of [
        [900, 33, 57],
        [568, 57, 90],
        [700, 90, 120],
    ]) {
        const step = pageStep(viewHeight, tall);
        const heights = Array.from({ length: 400 }, (_, i) => (i % 3 === 0 ? tall : short));
        const tops = [0];
        for (const h of heights) {
            tops.push(tops[tops.length - 1] + h);
        }
        for (let top = 0; top < tops[300]; top += 7) {
            const bottom = top + viewHeight;
            let last = 0;
            while (tops[last + 1] <= bottom) {
                last += 1;
            }
            // Row `last` ends beyond the window: the one before it is the last wholly shown.
            const after = last;
            assert.ok(
                tops[after] >= top + step && tops[after + 1] <= bottom + step,
                `${viewHeight} at ${top}`,
            );
        }
    }
});

test("a scroll the browser makes moves the list the same way, by what it stands for", () => {
    for (const shape of LAYOUTS) {
        const layout = layoutOf(shape);
        const most = placeMost(layout);
        const middle = pageOf(layout, movedPlace(layout, layout.listTop + layout.total / 2, 0));
        let place = placeOf(layout, middle);
        // A drag of the scrollbar, a few pixels at a time, and back: never backwards, never a
        // row passed unseen, as long as a pixel stands for less than a window.
        for (const delta of [1, 3, 30, -1, -30]) {
            const next = placeAfterScroll(layout, place, middle, middle + delta);
            assert.equal(Math.sign(next - place), Math.sign(delta));
            assert.ok(Math.abs(next - place) < layout.viewHeight, `${delta}`);
        }
        // A jump lands where it points on the whole list; the page's ends are the list's.
        const quarter = layout.listTop + (layout.height - layout.viewHeight) / 4;
        assert.equal(placeAfterScroll(layout, place, middle, quarter), placeOf(layout, quarter));
        assert.equal(placeAfterScroll(layout, place, middle, 0), 0);
        assert.equal(placeAfterScroll(layout, place, middle, layout.scrollMost), most);
        // A small move near an end still reaches it.
        place = placeAfterScroll(layout, 12, 10, 0);
        assert.equal(place, 0);
    }
});
