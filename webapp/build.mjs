// Checks the types and bundles src/ into one main.js for the Mattermost web app.
// Usage: node build.mjs WORK OUT, WORK holding the installed node_modules.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [work, out] = process.argv.slice(2);
if (!work || !out) {
  console.error("usage: node build.mjs WORK OUT");
  process.exit(2);
}
const modules = join(work, "node_modules");
const esbuild = createRequire(join(work, "package.json"))("esbuild");

// The source tree has no node_modules: a config in WORK points the checker at the installed types.
const tsconfig = join(work, "tsconfig.json");
writeFileSync(
  tsconfig,
  JSON.stringify({
    extends: join(here, "tsconfig.json"),
    compilerOptions: {
      typeRoots: [join(modules, "@types")],
      paths: {
        react: [join(modules, "@types/react")],
        "react-dom": [join(modules, "@types/react-dom")],
      },
    },
    include: [join(here, "src")],
  }),
);
const tsc = spawnSync(
  process.execPath,
  [join(modules, "typescript/bin/tsc"), "-p", tsconfig, "--pretty", "false"],
  {
    stdio: "inherit",
  },
);
if (tsc.status !== 0) {
  console.error("build.mjs: the type check failed");
  process.exit(1);
}

// The page already has these; the bundle reads them from its globals instead of carrying a copy.
const pageGlobals = { react: "React", "react-dom": "ReactDOM", redux: "Redux", "react-redux": "ReactRedux" };
const fromPage = {
  name: "page-globals",
  setup(build) {
    build.onResolve({ filter: /^[^./]/ }, (args) => {
      if (Object.hasOwn(pageGlobals, args.path)) return { path: args.path, namespace: "page-global" };
      return { errors: [{ text: `${args.path}: only what the page provides may be imported` }] };
    });
    build.onLoad({ filter: /.*/, namespace: "page-global" }, (args) => ({
      contents: `module.exports = window.${pageGlobals[args.path]};`,
      loader: "js",
    }));
  },
};

mkdirSync(dirname(out), { recursive: true });
await esbuild.build({
  entryPoints: [join(here, "src/index.tsx")],
  outfile: out,
  bundle: true,
  format: "iife",
  platform: "browser",
  target: ["es2020"],
  minify: true,
  legalComments: "none",
  jsx: "transform",
  jsxFactory: "React.createElement",
  jsxFragment: "React.Fragment",
  plugins: [fromPage],
  logLevel: "warning",
});
