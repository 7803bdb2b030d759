// Checks what the MCP inspector's command-line client got from `lumo mcp`:
// each tool result's structured content against the tool's output schema
// (JSON Schema 2020-12, the protocol's default), and the values the script
// expects. Usage: node mcp-client-check.mjs TOOLS.json NAME=RESULT.json...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.MCP_CLIENT_DIR + "/node_modules/");
const Ajv2020 = require("ajv/dist/2020").default;

const [toolsFile, ...results] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsFile, "utf8")).tools;
const names = tools.map((t) => t.name);
const expected = ["send", "ring", "inbox", "status", "list", "whoami"];
let failed = false;
const check = (ok, what) => {
  if (!ok) {
    console.error("FAIL: " + what);
    failed = true;
  }
};
check(JSON.stringify(names) === JSON.stringify(expected), `tools are ${expected}, got ${names}`);

const ajv = new Ajv2020({ strict: false, allErrors: true });
for (const tool of tools) {
  check(ajv.validateSchema(tool.inputSchema), `${tool.name}: inputSchema is a valid schema`);
  check(ajv.validateSchema(tool.outputSchema), `${tool.name}: outputSchema is a valid schema`);
}
const want = {
  whoami: (s) => s.lumo_id === "alice" && s.is_live === true,
  send: (s) => s.target === "bob" && s.status === "sent" && s.queued === false,
  inbox: (s) => s.messages.length === 1 && s.messages[0].from === "carol" && s.messages[0].body === "hello alice" &&
    /^[0-9a-f]{32}$/.test(s.messages[0].message_id) && s.messages[0].reply_to === null,
  list: (s) => s.online.some((p) => p.id === "bob") && s.online.some((p) => p.id === "alice"),
  status: (s) => s.sent.length === 1 && s.sent[0].to === "bob" && s.sent[0].body === "hello" &&
    /^[0-9a-f]{32}$/.test(s.sent[0].message_id),
};
for (const pair of results) {
  const [name, file] = pair.split("=");
  const result = JSON.parse(readFileSync(file, "utf8"));
  const tool = tools.find((t) => t.name === name);
  const validate = ajv.compile(tool.outputSchema);
  check(result.isError === false, `${name}: not an error (${JSON.stringify(result)})`);
  check(validate(result.structuredContent), `${name}: result matches its outputSchema ${JSON.stringify(validate.errors)}`);
  check(result.content[0].type === "text" && JSON.stringify(JSON.parse(result.content[0].text)) === JSON.stringify(result.structuredContent),
        `${name}: the text block holds the same JSON`);
  check(want[name](result.structuredContent), `${name}: the expected values (${JSON.stringify(result.structuredContent)})`);
  console.log(`${name}: ok`);
}
process.exit(failed ? 1 : 0);
