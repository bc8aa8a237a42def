// The official MCP TypeScript SDK's stdio client doing what one plr tool call
// does: start the module, initialize, call one tool, close. Timed inside one
// warm node process, so node's own start-up is not counted; prints the median
// in milliseconds.
//
// usage: node bench/mcp_sdk_client.mjs <dir holding the SDK's node_modules> <module> [runs]
import { createRequire } from "node:module";
import path from "node:path";
import { performance } from "node:perf_hooks";

const [sdkDir, modulePath, runsArg] = process.argv.slice(2);
if (!sdkDir || !modulePath) {
  console.error("usage: node mcp_sdk_client.mjs <sdk dir> <module> [runs]");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(sdkDir), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const args = { n: 1 };
const env = { ...process.env };
delete env.PLR_FIXTURE_MODE;

async function oneCall() {
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(new StdioClientTransport({ command: modulePath, args: [], env, stderr: "ignore" }));
  const result = await client.callTool({ name: "echo", arguments: args });
  if (result.content?.[0]?.text !== JSON.stringify(args)) throw new Error("unexpected answer");
  await client.close();
}

const runs = Math.max(1, Number(runsArg ?? 300));
for (let i = 0; i < 20; i++) await oneCall();
const times = [];
for (let i = 0; i < runs; i++) {
  const start = performance.now();
  await oneCall();
  times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(4));
