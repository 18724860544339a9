// The shared backend cases (tests/backend/cases.mjs) over HTTP against
// devstack; tests/sql/ runs the same cases on the Supabase migrations.
import { after, before } from 'node:test';

import { MEMBERS } from '../backend/cases.mjs';
import { errorKind, runCases } from '../backend/run.mjs';
import { PUBLISHABLE_KEY, startDevstack } from './harness.mjs';

let ds;
let tokens = {};
before(async () => { ds = await startDevstack(); });
after(() => ds?.stop());

const filters = (where = {}) =>
  Object.entries(where).map(([k, v]) => `&${k}=eq.${encodeURIComponent(v)}`).join('');

const devstack = {
  async answers(fixture, steps) {
    await this.load(fixture);
    const out = [];
    for (const s of steps) out.push(await this.step(s));
    return out;
  },

  async load(fixture) {
    await ds.admin.reset();
    await ds.admin.settings({ clock: null });
    const members = Object.entries(MEMBERS).map(([tag, id]) => ({ id, tag, password: `${tag}-password` }));
    await ds.admin.seed({ members, ...fixture });
    tokens = { anon: PUBLISHABLE_KEY };
    for (const { tag, password } of members) tokens[tag] = (await ds.api.login(tag, password)).access_token;
  },

  async step(s) {
    const token = tokens[s.as];
    const minimal = { Prefer: 'return=minimal' };
    let r;
    if (s.select) {
      r = await ds.api.get(`/rest/v1/${s.select}?select=${s.columns.join(',')}${filters(s.where)}`, { token });
      return r.status === 200 ? r.json : errorKind(r);
    }
    if (s.upsert) {
      r = await ds.api.post(`/rest/v1/${s.upsert}?on_conflict=${s.onConflict}`, s.rows, {
        token, headers: { Prefer: 'resolution=merge-duplicates,return=minimal' } });
    } else if (s.insert) {
      r = await ds.api.post(`/rest/v1/${s.insert}`, s.rows, { token, headers: minimal });
    } else if (s.delete) {
      r = await ds.api.delete(`/rest/v1/${s.delete}?${filters(s.where).slice(1)}`, { token, headers: minimal });
    } else if (s.rpc === 'report_error') {
      r = await ds.api.post('/rest/v1/rpc/report_error', s.args, { token });
    } else if (s.update) {
      r = await ds.api.patch(`/rest/v1/${s.update}?${filters(s.where).slice(1)}`, s.set, { token, headers: minimal });
    } else if (s.rpc) {
      r = await ds.api.post(`/rest/v1/rpc/${s.rpc}`, s.args, { token });
      return r.status < 300 ? r.json : errorKind(r);
    } else if (s.totals) {
      await ds.admin.settings({ clock: s.at });
      r = await ds.api.post('/rest/v1/rpc/my_workspace_totals', { p_workspace: s.totals }, { token });
      return r.status < 300 ? r.json[0] : errorKind(r);
    } else {
      throw new Error(`unknown step ${JSON.stringify(s)}`);
    }
    return r.status < 300 ? 'ok' : errorKind(r);
  },
};

runCases('devstack', devstack);
