// Work over a million rows done in steps, so that the page answers throughout: no step runs
// longer than STEP_MS before the page may draw and take input again.

export const STEP_MS = 40;

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

// A task of its own, without the 4 ms that nested timers wait.
function nextTask() {
    return new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
            channel.port1.close();
            resolve();
        };
        channel.port2.postMessage(null);
    });
}

// Calls work(from, to) over [0, count) in slices, yielding to the page between steps.
export async function inSteps(count, work, slice = 4096) {
    let started = now();
    for (let from = 0; from < count; from += slice) {
        work(from, Math.min(from + slice, count));
        if (now() - started > STEP_MS && from + slice < count) {
            await nextTask();
            started = now();
        }
    }
}

// Sorts items in place by compare, stably, in steps: runs sorted by the engine, then merged.
export async function sortInSteps(items, compare) {
    const count = items.length;
    const run = 4096;
    if (count <= run) {
        items.sort(compare);
        return items;
    }
    let from = items;
    await inSteps(
        Math.ceil(count / run),
        (first, last) => {
            for (let r = first; r < last; r += 1) {
                const start = r * run;
                const sorted = from.slice(start, start + run).sort(compare);
                for (let k = 0; k < sorted.length; k += 1) {
                    from[start + k] = sorted[k];
                }
            }
        },
        1,
    );
    let to = new Array(count);
    let started = now();
    for (let width = run; width < count; width *= 2) {
        for (let low = 0; low < count; low += 2 * width) {
            const middle = Math.min(low + width, count);
            const high = Math.min(low + 2 * width, count);
            let i = low;
            let j = middle;
            let k = low;
            while (k < high) {
                const end = Math.min(k + 4096, high);
                while (k < end) {
                    if (j >= high || (i < middle && compare(from[i], from[j]) <= 0)) {
                        to[k] = from[i];
                        i += 1;
                    } else {
                        to[k] = from[j];
                        j += 1;
                    }
                    k += 1;
                }
                if (now() - started > STEP_MS) {
                    await nextTask();
                    started = now();
                }
            }
        }
        [from, to] = [to, from];
    }
    if (from !== items) {
        await inSteps(count, (first, last) => {
            for (let k = first; k < last; k += 1) {
                items[k] = from[k];
            }
        });
    }
    return items;
}
