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

// Why a capped body stopped, for the reader to tell honestly: a browser may
// hand a stream's own error on as a plain TypeError.
const bodyFailure = new WeakMap();

// The response with its body read through a cap: past `maxBytes` (declared or
// counted) the body stops with a BadAnswer and the download is aborted, so a
// huge answer never sits in memory whole. A body that stalls gets `ms` once
// reading begins. Bodies nobody reads cost nothing.
export function cappedResponse(res, { maxBytes, ms, abort }) {
  const real = typeof Response === "function" && res instanceof Response;
  if (!real || !res.body || res.status < 200 || res.status > 599) return res;
  let reader = null;
  let timer = null;
  let finished = false;
  let got = 0;
  let capped = null;
  let failure = null;
  const finish = () => {
    finished = true;
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
  };
  const fail = (controller, err) => {
    if (finished) return;
    finish();
    failure = err;
    if (capped) bodyFailure.set(capped, err);
    controller.error(err);
    if (reader) reader.cancel(err).catch(() => {});
    else res.body.cancel(err).catch(() => {});
    abort();
  };
  const tooLarge = () => new BadAnswer(`the answer is larger than ${maxBytes} bytes`);
  const body = new ReadableStream({
    start(controller) {
      if (Number(res.headers.get("content-length")) > maxBytes) fail(controller, tooLarge());
    },
    async pull(controller) {
      if (finished) return;
      if (!reader) {
        reader = res.body.getReader();
        timer = env.setTimeout(() => fail(controller, new BadAnswer("the answer did not finish in time")), ms);
      }
      let step;
      try {
        step = await reader.read();
      } catch (e) {
        if (!finished) {
          finish();
          controller.error(e);
        }
        return;
      }
      if (finished) return;
      if (step.done) {
        finish();
        controller.close();
        return;
      }
      got += step.value.byteLength;
      if (got > maxBytes) fail(controller, tooLarge());
      else controller.enqueue(step.value);
    },
    cancel(reason) {
      finish();
      (reader || res.body).cancel(reason).catch(() => {});
    },
  });
  capped = new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  if (failure) bodyFailure.set(capped, failure);
  return capped;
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
  let text;
  try {
    text = await res.text();
  } catch (e) {
    throw bodyFailure.get(res) || e;
  }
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
