// Where the list stands as the page scrolls. No browser lays out an element taller than some
// 17.9 million px (Firefox) or 33.5 million (Chromium), so a list whose rows need more is
// LIST_HEIGHT_MOST tall in the page and its rows are mapped onto that. Scaling every scroll by
// rows/pixels would skip rows, so the list keeps a place of its own, in pixels of rows:
// a wheel notch, an arrow key, a page and a small scroll move that place one to one (the page
// takes wheel and keys itself while the list is mapped), and only a jump of the page's scroll
// position (a drag of the scrollbar, Home, End) is mapped onto the whole list.
//
// A place and a page's scroll position are both measured from the page's top; a layout is
// { listTop: where the list starts, total: the rows' height, height: the list's height in the
// page, viewHeight: the window's, scrollMost: the page's largest scroll position }.

export const LIST_HEIGHT_MOST = 8000000;
// A wheel's line, and what an arrow key moves, as browsers scroll them.
export const LINE_PX = 20;
export const ARROW_PX = 40;

export function listHeight(total) {
    return Math.min(total, LIST_HEIGHT_MOST);
}

export function isMapped(layout) {
    return layout.total > layout.height && layout.height > layout.viewHeight;
}

export function placeMost(layout) {
    return layout.scrollMost + (layout.total - layout.height);
}

function clamp(value, low, high) {
    return Math.min(Math.max(value, low), high);
}

// Above the list and below it the page scrolls one to one, and so it does over the first and
// the last EDGE_PX of the list, so that a row partly in the window always lies within the
// list; in between, the rest of the rows' height is mapped onto the rest of the list's.
export const EDGE_PX = 2000;

function spans(layout) {
    const travel = layout.total - layout.viewHeight;
    const room = layout.height - layout.viewHeight;
    return { travel, room, edge: Math.min(EDGE_PX, room / 4) };
}

export function pageOf(layout, place) {
    if (!isMapped(layout)) {
        return place;
    }
    const { travel, room, edge } = spans(layout);
    const into = place - layout.listTop;
    if (into <= edge) {
        return place;
    }
    if (into >= travel - edge) {
        return place - (layout.total - layout.height);
    }
    return layout.listTop + edge + ((into - edge) * (room - 2 * edge)) / (travel - 2 * edge);
}

export function placeOf(layout, page) {
    if (!isMapped(layout)) {
        return page;
    }
    const { travel, room, edge } = spans(layout);
    const into = page - layout.listTop;
    if (into <= edge) {
        return page;
    }
    if (into >= room - edge) {
        return page + (layout.total - layout.height);
    }
    return layout.listTop + edge + ((into - edge) * (travel - 2 * edge)) / (room - 2 * edge);
}

// The place after the browser moved the page from `from` to `to` by itself (a scrollbar, a
// touch, a script): a move of more than a window is a jump, and lands where it points on the
// whole list; a smaller one moves the place the same way, by what it stands for; the page's
// ends are the list's.
export function placeAfterScroll(layout, place, from, to) {
    if (!isMapped(layout)) {
        return to;
    }
    if (to <= 0) {
        return 0;
    }
    if (to >= layout.scrollMost - 0.5) {
        return placeMost(layout);
    }
    if (Math.abs(to - from) > layout.viewHeight) {
        return clamp(placeOf(layout, to), 0, placeMost(layout));
    }
    return clamp(place + placeOf(layout, to) - placeOf(layout, from), 0, placeMost(layout));
}

// A page's move: a window less an overlap of at least the tallest row, so that the row after
// the last one wholly shown is wholly shown after it, and no row is passed unseen.
export function pageStep(viewHeight, tallestRow) {
    const overlap = Math.max(tallestRow, Math.ceil(viewHeight / 8));
    return Math.max(viewHeight - overlap, 1);
}

// How far a wheel event moves the place: its lines or pages as pixels, never more than a page.
export function wheelDistance(deltaY, deltaMode, step) {
    const distance = deltaMode === 1 ? deltaY * LINE_PX : deltaMode === 2 ? deltaY * step : deltaY;
    return clamp(distance, -step, step);
}

// How far a key moves the place, or null for a key that does not scroll.
export function keyDistance(key, shiftKey, step) {
    switch (key) {
        case "ArrowDown":
            return ARROW_PX;
        case "ArrowUp":
            return -ARROW_PX;
        case "PageDown":
            return step;
        case "PageUp":
            return -step;
        case " ":
            return shiftKey ? -step : step;
        case "Home":
            return -Infinity;
        case "End":
            return Infinity;
        default:
            return null;
    }
}

export function movedPlace(layout, place, distance) {
    return clamp(place + distance, 0, placeMost(layout));
}
