// Runs the shared backend cases against one backend. A backend gives
// `answers(fixture, steps)`: starting fresh from the fixture's members and
// rows, it runs the steps in order and answers what each did, in the cases'
// own terms.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CASES, FIXTURE, normalise, sortRows } from './cases.mjs';

export function runCases(name, backend) {
  for (const c of CASES) {
    test(`${name}: ${c.name}`, async () => {
      const answers = await backend.answers(FIXTURE, c.steps);
      for (const [i, step] of c.steps.entries()) {
        let got = normalise(answers[i]);
        let want = normalise(step.answer);
        if (step.select && Array.isArray(got) && Array.isArray(want)) {
          got = sortRows(got, step.columns);
          want = sortRows(want, step.columns);
        }
        const { answer, ...what } = step;
        assert.deepEqual(got, want, `step ${i + 1}: ${JSON.stringify(what).slice(0, 300)}`);
      }
    });
  }
}

// HTTP status (devstack) or SQLSTATE (PostgreSQL) to the cases' error kinds,
// as the hosted API maps them.
export function errorKind({ status, sqlstate }) {
  if (status === 401 || status === 403 || sqlstate === '42501') return 'denied';
  if (status === 404 || sqlstate === 'P0002') return 'not found';
  if (status === 409 || sqlstate === '23505' || sqlstate === '23503') return 'conflict';
  if (status === 429 || sqlstate === 'PT429') return 'too many';
  if (status === 400 || ['22023', '22P02', '23514', '23502'].includes(sqlstate)) return 'invalid';
  return `unexpected ${status ?? sqlstate}`;
}
