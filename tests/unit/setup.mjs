// Preloaded by the page unit tests (node --import ./tests/unit/setup.mjs
// --test tests/unit/) so that the page modules import as they are.
import { register } from "node:module";

register("./support/hooks.mjs", import.meta.url);
