// Start-up options: `--publish DIR` (a release folder becomes the public
// downloads, and a later demo start without it offers nothing newer again),
// and a port that is taken stays the first instance's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { DEVSTACK_BIN, startDevstack } from './harness.mjs';

test('a published release is offered, and a plain demo start takes the offer back', async () => {
  const work = mkdtempSync(join(tmpdir(), 'kelvane-devstack-publish-'));
  try {
    const rel = join(work, 'release');
    mkdirSync(rel);
    const manifest = { version: '9.9.9', platforms: { 'linux-x86_64-makeself': { url: 'https://127.0.0.1:54322/x.run', signature: 'c2ln' } } };
    writeFileSync(join(rel, 'latest.json'), JSON.stringify(manifest));
    writeFileSync(join(rel, 'kelvane-tracker_9.9.9_x86_64.run'), Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0xff, 0x00]));
    writeFileSync(join(rel, 'kelvane-tracker_9.9.9_x86_64.run.minisig'), 'untrusted comment: x\n');
    writeFileSync(join(rel, 'notes.txt'), 'not a release file');
    const data = join(work, 'data');

    const first = await startDevstack({ data, demo: true, args: ['--publish', rel] });
    try {
      const get = (name) => first.api.get(`/storage/v1/object/public/downloads/${name}`, { apikey: null });
      assert.deepEqual((await get('latest.json')).json, manifest);
      const installer = await get('kelvane-tracker_9.9.9_x86_64.run');
      assert.deepEqual([...installer.buffer], [0x7f, 0x45, 0x4c, 0x46, 0xff, 0x00]);
      assert.equal((await get('kelvane-tracker_9.9.9_x86_64.run.minisig')).status, 200);
      assert.equal((await get('notes.txt')).status, 404);
    } finally {
      await first.stop();
    }

    const second = await startDevstack({ data, demo: true });
    try {
      const latest = await second.api.get('/storage/v1/object/public/downloads/latest.json', { apikey: null });
      assert.notEqual(latest.json.version, '9.9.9');
    } finally {
      await second.stop();
    }

    // A folder without a manifest is refused at start.
    const bad = spawnSync(DEVSTACK_BIN, ['--data', data, '--port', '0', '--https-port', 'off', '--publish', work], {
      encoding: 'utf8',
      timeout: 20000,
    });
    assert.notEqual(bad.status, 0);
    assert.match(bad.stderr, /cannot publish/);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('a second devstack cannot take a port the first one listens on', async () => {
  const first = await startDevstack();
  try {
    const port = new URL(first.api.base).port;
    const second = spawnSync(DEVSTACK_BIN, ['--data', first.data, '--db', ':memory:', '--port', port, '--https-port', 'off'], {
      encoding: 'utf8',
      timeout: 20000,
    });
    assert.equal(second.status, 1, second.stdout + second.stderr);
    assert.match(second.stderr, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${port}`));
  } finally {
    await first.stop();
  }
});
