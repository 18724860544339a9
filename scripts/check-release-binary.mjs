#!/usr/bin/env node
// check-release-binary.mjs BINARY: fails (status 1, naming each) when the
// tracker binary still carries a test hook that a published release must not:
//   - the WebDriver hook: the host's automation mark, compiled in only when
//     the build allows --automation;
//   - the test clock: the page's test control, bundled into the embedded page
//     only by a build that allows automation.
// The page is stored Brotli-compressed in the binary's asset table, so its
// script is found through that table and unpacked here; a binary whose page
// cannot be found fails too (status 2): nothing unproven is published.
import { readFileSync } from "node:fs";
import { brotliDecompressSync } from "node:zlib";

const WEBDRIVER_MARK = "__KELVANE_AUTOMATION__";
const TEST_CONTROL_NAME = "__kelvaneTest";
const PAGE_SCRIPT = "/main.js";

const [file] = process.argv.slice(2);
if (!file) {
  console.error("usage: check-release-binary.mjs BINARY");
  process.exit(2);
}
const elf = readFileSync(file);
const fail = (status, message) => {
  console.error(`check-release-binary: ${file}: ${message}`);
  process.exit(status);
};
if (elf.readUInt32BE(0) !== 0x7f454c46 || elf[4] !== 2 || elf[5] !== 1) fail(2, "not a 64-bit little-endian ELF file");

const u64 = (offset) => Number(elf.readBigUInt64LE(offset));

// Loaded segments, to turn addresses into file offsets.
const segments = [];
for (let i = 0, at = u64(0x20); i < elf.readUInt16LE(0x38); i++, at += elf.readUInt16LE(0x36)) {
  if (elf.readUInt32LE(at) !== 1) continue; // PT_LOAD
  segments.push({ offset: u64(at + 8), vaddr: u64(at + 16), size: u64(at + 32) });
}
const fileOffset = (vaddr) => {
  const s = segments.find((s) => vaddr >= s.vaddr && vaddr < s.vaddr + s.size);
  return s ? vaddr - s.vaddr + s.offset : -1;
};
const vaddrOf = (offset) => {
  const s = segments.find((s) => offset >= s.offset && offset < s.offset + s.size);
  return s ? offset - s.offset + s.vaddr : -1;
};

// In a position-independent binary the table's pointers are filled in at load
// time from relative relocations: address -> value.
const relocated = new Map();
for (let i = 0, at = u64(0x28); i < elf.readUInt16LE(0x3c); i++, at += elf.readUInt16LE(0x3a)) {
  if (elf.readUInt32LE(at + 4) !== 4) continue; // SHT_RELA
  const start = u64(at + 24);
  const end = start + u64(at + 32);
  for (let r = start; r + 24 <= end; r += 24) {
    if (elf.readUInt32LE(r + 8) === 8) relocated.set(u64(r), u64(r + 16)); // R_X86_64_RELATIVE
  }
}
const pointerAt = (vaddr) => {
  if (relocated.has(vaddr)) return relocated.get(vaddr);
  const offset = fileOffset(vaddr);
  return offset < 0 ? -1 : u64(offset);
};

// The asset entry of the page's script: {path length, path, type length,
// type, data, size, original size}, its path pointing at "/main.js".
function pageScript() {
  const names = new Set();
  for (let at = elf.indexOf(PAGE_SCRIPT); at >= 0; at = elf.indexOf(PAGE_SCRIPT, at + 1)) names.add(vaddrOf(at));
  const candidates = relocated.size > 0 ? relocated.keys() : segments.flatMap((s) => {
    const slots = [];
    for (let v = s.vaddr + ((8 - (s.vaddr % 8)) % 8); v + 8 <= s.vaddr + s.size; v += 8) slots.push(v);
    return slots;
  });
  for (const slot of candidates) {
    if (!names.has(pointerAt(slot))) continue;
    const entry = fileOffset(slot - 8);
    if (entry < 0 || u64(entry) !== PAGE_SCRIPT.length) continue;
    const data = fileOffset(pointerAt(slot + 24));
    const size = u64(entry + 40);
    const original = u64(entry + 48);
    if (data < 0 || data + size > elf.length) continue;
    try {
      const script = brotliDecompressSync(elf.subarray(data, data + size));
      if (script.length === original) return script.toString("utf8");
    } catch {
      // Not the table's entry after all.
    }
  }
  return null;
}

const script = pageScript();
if (script === null) fail(2, `the embedded page (${PAGE_SCRIPT}) was not found`);
const found = [];
if (elf.includes(WEBDRIVER_MARK)) found.push(`the WebDriver hook (${WEBDRIVER_MARK})`);
if (script.includes(TEST_CONTROL_NAME)) found.push(`the page's test clock (${TEST_CONTROL_NAME})`);
if (found.length > 0) fail(1, `carries test hooks: ${found.join(", ")}`);
console.log(`check-release-binary: ${file}: no test hooks`);
