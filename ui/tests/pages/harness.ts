// Runs the built pages in Debian's chromium with the mock back end injected
// where the program's shell would put its bridge.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, resolve, sep } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";
import type { MockFixture } from "../../src/mock/backend";
import { versionDefine } from "../../version";

const ROOT = resolve(import.meta.dirname, "../..");
const DIST = join(ROOT, "dist");
export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function serveDist(): Promise<{ server: Server; origin: string }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`No built pages in ${DIST}: run "npm run build" first`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = resolve(DIST, "." + path);
    if (!file.startsWith(DIST + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      ok({ server, origin: `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}` });
    }),
  );
}

let mockScript: Promise<string> | null = null;

/** The mock as one classic script, built from its sources on first use. */
function mockBundle(): Promise<string> {
  mockScript ??= (async () => {
    const out: any = await build({
      configFile: false,
      logLevel: "silent",
      root: ROOT,
      define: versionDefine,
      build: {
        write: false,
        minify: false,
        lib: { entry: join(ROOT, "src/mock/inject.ts"), formats: ["iife"], name: "vantoreMock", fileName: () => "mock.js" },
      },
    });
    const outputs = Array.isArray(out) ? out : [out];
    return outputs[0].output[0].code as string;
  })();
  return mockScript;
}

export interface Session {
  browser: Browser;
  origin: string;
  /** `clock`: the page's timers run only when the test moves `page.clock` on. */
  open(fixture?: MockFixture, opts?: { mock?: boolean; width?: number; height?: number; clock?: boolean }): Promise<Page>;
  close(): Promise<void>;
}

export async function startSession(): Promise<Session> {
  const { server, origin } = await serveDist();
  // Playwright gives the browser a fresh, throw-away profile folder itself.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  const script = await mockBundle();
  return {
    browser,
    origin,
    async open(fixture = {}, opts = {}) {
      const context = await browser.newContext({ viewport: { width: opts.width ?? 1440, height: opts.height ?? 900 } });
      if (opts.mock !== false) {
        await context.addInitScript(`window.__vantoreMockFixture = ${JSON.stringify(fixture)};`);
        await context.addInitScript(script);
      }
      if (opts.clock) await context.clock.install();
      const page = await context.newPage();
      page.on("pageerror", (err) => console.error("page error:", err.message));
      await page.goto(origin + "/");
      return page;
    },
    async close() {
      await browser.close();
      server.close();
    },
  };
}

/** Every call the page sent to the mock, in order. */
export function calls(page: Page): Promise<{ command: string; args: any }[]> {
  return page.evaluate(() => (window as any).__vantoreMock.calls);
}

export function emit(page: Page, kind: string, data: unknown): Promise<void> {
  return page.evaluate(([k, d]) => (window as any).__vantoreMock.emit(k, d), [kind, data] as const);
}
