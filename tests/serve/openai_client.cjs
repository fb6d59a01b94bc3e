// Calls POST /v1/audio/speech of a running `ovtune serve` through the openai
// SDK for Node.js, as an existing program would. Each request of the JSON
// array in argv[3] is made in turn; the answers' bytes go to files in
// argv[4]; what came back is printed as one JSON object.
//
//   node openai_client.cjs BASE_URL API_KEY REQUESTS_JSON OUT_DIR
'use strict';

const fs = require('fs');
const path = require('path');
const OpenAI = require('openai');

async function main() {
  const [base, apiKey, requests, outDir] = process.argv.slice(2);
  const client = new OpenAI({ baseURL: base + '/v1', apiKey, maxRetries: 0, timeout: 300000 });
  const out = {};
  for (const [name, params] of JSON.parse(requests)) {
    try {
      const res = await client.audio.speech.create(params);
      const bytes = Buffer.from(await res.arrayBuffer());
      fs.writeFileSync(path.join(outDir, name), bytes);
      out[name] = { ok: true, type: res.headers.get('content-type'), bytes: bytes.length };
    } catch (e) {
      out[name] = { ok: false, status: e.status, message: e.message, type: e.type, param: e.param,
                    error: e.error };
    }
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
