// Module resolution hook: "kelvane:config" is a name the bundler maps to the
// generated build configuration; under node it maps to the test configuration.
const CONFIG_URL = new URL("./config.mjs", import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (specifier === "kelvane:config") return { url: CONFIG_URL, shortCircuit: true };
  return nextResolve(specifier, context);
}
