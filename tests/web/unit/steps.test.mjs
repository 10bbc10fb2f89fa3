// Work in steps: every item once, and a sort that is the engine's own, stable, at any size.
import assert from "node:assert/strict";
import { test } from "node:test";

import { inSteps, sortInSteps } from "../../../web/steps.js";

test("inSteps visits every index once, in order", async () => {
    for (const count of [0, 1, 4095, 4096, 4097, 100000]) {
        const seen = [];
        await inSteps(count, (from, to) => {
            for (let i = from; i < to; i += 1) {
                seen.push(i);
            }
        });
        assert.equal(seen.length, count);
        assert.ok(seen.every((value, i) => value === i));
    }
});

test("sortInSteps sorts as the engine's stable sort does, around every run's edge", async () => {
    let seed = 1;
    const random = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed;
    };
    const compare = (a, b) => a.key - b.key;
    for (const count of [0, 1, 2, 4095, 4096, 4097, 8193, 50000]) {
        const items = Array.from({ length: count }, (_, order) => ({ key: random() % 97, order }));
        const expected = items.slice().sort(compare);
        const sorted = await sortInSteps(items, compare);
        assert.equal(sorted, items);
        assert.deepEqual(
            items.map((item) => item.order),
            expected.map((item) => item.order),
            `${count}`,
        );
    }
});
