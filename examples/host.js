#!/usr/bin/env node
// A host that hands over one task through the taskdrop npm package
// (npm install taskdrop-<version>.tgz).
//
// usage: node host.js FOLDER
'use strict';
let taskdrop;
try {
  taskdrop = require('taskdrop');
} catch (e) {
  if (e.code !== 'MODULE_NOT_FOUND' || !String(e.message).includes("'taskdrop'")) throw e;
  // From a clone: the package is made, then installed where node looks.
  console.error('host.js needs the taskdrop npm package: make it with ' +
    'scripts/package-npm.sh linux, then npm install ./build/packages-linux/taskdrop-VERSION.tgz ' +
    '(in this folder or one above it)');
  process.exit(2);
}
const { saveFile, Result } = taskdrop;

if (process.argv.length !== 3) {
  console.error('usage: node host.js FOLDER');
  process.exit(2);
}
const result = saveFile(42, 'alpha', 'beta', 1.5, -0.000001, 1.015625, 0.0625,
  -2147483648, process.argv[2], 'note');
console.log('SaveFile returned', Object.keys(Result).find((k) => Result[k] === result));
process.exit(result === Result.WRITTEN ? 0 : 1);
