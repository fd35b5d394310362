// Runs the glTF validator over the files named on the command line and
// prints one line per file: "PATH errors E warnings W infos I", followed by
// each error and warning message, so that a failing test shows what the
// validator objected to. The module's folder comes from
// LUMEVO_GLTF_VALIDATOR (the node_modules folder that holds gltf-validator).
'use strict';
const fs = require('fs');
const path = require('path');

const folder = process.env.LUMEVO_GLTF_VALIDATOR || '';
let validator;
try {
  validator = require(path.join(folder, 'gltf-validator'));
} catch (e) {
  console.log('no validator: ' + e.message);
  process.exit(2);
}

async function main() {
  let status = 0;
  for (const file of process.argv.slice(2)) {
    const bytes = new Uint8Array(fs.readFileSync(file));
    const report = await validator.validateBytes(bytes, {
      uri: path.basename(file),
      maxIssues: 100,
    });
    const issues = report.issues;
    console.log(file + ' errors ' + issues.numErrors + ' warnings ' +
                issues.numWarnings + ' infos ' + issues.numInfos);
    for (const message of issues.messages) {
      if (message.severity <= 1) {
        console.log('  ' + (message.severity === 0 ? 'error ' : 'warning ') +
                    message.code + ' ' + (message.pointer || '') + ' ' +
                    message.message);
      }
    }
  }
  process.exit(status);
}

main().catch((e) => {
  console.log('validator failed: ' + e.message);
  process.exit(3);
});
