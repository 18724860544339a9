// What the page takes from an answer of the backend or the website. Every
// request goes through fetchWithDeadline, which hands its response through
// `cappedResponse`, so whoever reads the body never gets more than the cap.
// `readAnswer` then refuses what can't be JSON of a sane shape, so
// a broken or hostile answer is an error like a failed request, never a
// frozen page or a value that makes later code recurse without end.
import { env } from "./env.js";
import { ERROR_TEXT_MAX, cleanText } from "./text.js";

// The most one answer may hold. The largest real answers (a long guide, the
// projects of a busy workspace) stay far below it; anything bigger is broken
// or hostile, and taking it whole would freeze the page and swell its memory.
export const ANSWER_MAX_BYTES = 4 * 1024 * 1024;

// Deeper than any real answer nests, and the depth the host's own reader
// allows: whatever walks a parsed answer may then recurse without fear.
export const JSON_MAX_DEPTH = 64;

// An answer that arrived but can't be taken: too large, broken off, too
// deeply nested or not JSON. Callers treat it like a failed request.
export class BadAnswer extends Error {
  constructor(message) {
    super(message);
    this.name = "BadAnswer";
  }
}

// The response with its body read through a cap: past `maxBytes` (declared or
// counted) reading stops with a BadAnswer and the download is aborted, so a
// huge answer never sits in memory whole. A body that stalls gets `ms` once
// reading begins. Bodies nobody reads cost nothing.
//
// The answer is handed on as a small stand-in that reads the real body only
// when asked. Wrapping it in a new Response around a script stream did the
// same job, but WebKit keeps such a Response, and one whose body stream was
// merely looked at, alive after the page has let go of it: about 10 KB for
// each answer nobody reads (the link ping's) and 2 KB for each one read, so
// a day of pings and live pushes grew the web process without end.
export function cappedResponse(res, { maxBytes, ms, abort }) {
  const real = typeof Response === "function" && res instanceof Response;
  if (!real || res.status < 200 || res.status > 599) return res;
  return new CappedAnswer(res, { maxBytes, ms, abort });
}

class CappedAnswer {
  #res;
  #limits;

  constructor(res, limits) {
    this.#res = res;
    this.#limits = limits;
  }

  get status() {
    return this.#res.status;
  }
  get ok() {
    return this.#res.ok;
  }
  get statusText() {
    return this.#res.statusText;
  }
  get headers() {
    return this.#res.headers;
  }
  get url() {
    return this.#res.url;
  }
  get bodyUsed() {
    return this.#res.bodyUsed;
  }

  arrayBuffer() {
    return readCapped(this.#res, this.#limits).then((bytes) => bytes.buffer);
  }
  async text() {
    return new TextDecoder().decode(await readCapped(this.#res, this.#limits));
  }
  async json() {
    return JSON.parse(await this.text());
  }
  async blob() {
    const bytes = await readCapped(this.#res, this.#limits);
    return new Blob([bytes], { type: this.#res.headers.get("content-type") || "" });
  }
}

// The whole body as bytes, within the cap and the deadline.
async function readCapped(res, { maxBytes, ms, abort }) {
  const tooLarge = () => new BadAnswer(`the answer is larger than ${maxBytes} bytes`);
  const stop = (err, reader) => {
    (reader || res.body).cancel(err).catch(() => {});
    abort();
    return err;
  };
  if (!res.body) return new Uint8Array(0);
  if (Number(res.headers.get("content-length")) > maxBytes) throw stop(tooLarge(), null);
  const reader = res.body.getReader();
  let timer = null;
  const late = new Promise((_, reject) => {
    timer = env.setTimeout(() => reject(new BadAnswer("the answer did not finish in time")), ms);
  });
  const chunks = [];
  let got = 0;
  try {
    for (;;) {
      let step;
      try {
        step = await Promise.race([reader.read(), late]);
      } catch (e) {
        if (e instanceof BadAnswer) throw stop(e, reader);
        throw e;
      }
      if (step.done) break;
      got += step.value.byteLength;
      if (got > maxBytes) throw stop(tooLarge(), reader);
      chunks.push(step.value);
    }
  } finally {
    env.clearTimeout(timer);
  }
  if (chunks.length === 1) return chunks[0];
  const whole = new Uint8Array(got);
  let at = 0;
  for (const c of chunks) {
    whole.set(c, at);
    at += c.byteLength;
  }
  return whole;
}

// Whether JSON text nests no deeper than `limit`, by counting brackets
// outside strings: it never builds the value, so even a hostile depth costs
// one pass over text the cap already bounds.
export function withinJsonDepth(text, limit = JSON_MAX_DEPTH) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92) i++; // a backslash: skip what it escapes
      else if (c === 34) inString = false;
    } else if (c === 34) inString = true;
    else if (c === 91 || c === 123) {
      if (++depth > limit) return false;
    } else if (c === 93 || c === 125) depth--;
  }
  return true;
}

// The body as JSON, `undefined` when it is empty. Rejects with a BadAnswer
// when the body is too large, broke off against its cap or deadline, nests
// too deeply or isn't JSON; with the network's own error when the
// connection failed while reading.
export async function readAnswer(res) {
  const text = await res.text();
  if (!text) return undefined;
  if (!withinJsonDepth(text)) throw new BadAnswer(`the answer nests deeper than ${JSON_MAX_DEPTH} levels`);
  try {
    return JSON.parse(text);
  } catch {
    throw new BadAnswer("the answer is not JSON");
  }
}

// The body as JSON, or `fallback` when it is empty or can't be taken.
export async function readJson(res, fallback = null) {
  try {
    const value = await readAnswer(res);
    return value === undefined ? fallback : value;
  } catch {
    return fallback;
  }
}

// The start of a failed answer's body, for a log line: never more than a
// sentence or two of what the server sent, and "" when it can't be read.
export async function answerSnippet(res) {
  try {
    return cleanText(await res.text(), ERROR_TEXT_MAX);
  } catch {
    return "";
  }
}
