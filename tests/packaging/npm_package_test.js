// The installed npm package as a host uses it: texts encoded, bytes passed
// unchanged, null as an empty text, and bad arguments refused before the
// call, with nothing written.
//
// usage: node npm_package_test.js   (with the package installed where
//                                    require finds it)
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const taskdrop = require('taskdrop');
const { Result, saveFile } = taskdrop;

const NAMES = ['field1', 'field2', 'field3', 'field4', 'field5', 'field6', 'field7',
  'field8', 'folder', 'field9'];
const FOLDER = 8;
const INTEGERS = [0, 7];
const TEXTS = [1, 2, 8, 9];
const REALS = [3, 4, 5, 6];
const cases = [];
const each = (positions, values, error) => {
  for (const i of positions) for (const v of values) cases.push([i, v, error]);
};
each(INTEGERS, [2 ** 31, -(2 ** 31) - 1, 2 ** 32 + 5, 1.5, NaN, Infinity, 2n ** 31n], RangeError);
each(INTEGERS, ['1', null, undefined, true, {}], TypeError);
each(TEXTS, ['a\0b', '\0', Buffer.from('a\0'), new Uint8Array([0, 98])], Error);
each(TEXTS, [5, {}, true, ['a']], TypeError);
each(REALS, ['1.5', null, undefined, true, 1n, {}], TypeError);

let failures = 0;
function test(name, body) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'taskdrop-npm-'));
  try {
    body(folder);
    console.log(`ok: ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAILED: ${name}: ${e.stack}`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}
function onlyFile(folder) {
  const names = fs.readdirSync(folder);
  assert.strictEqual(names.length, 1, String(names));
  return fs.readFileSync(path.join(folder, names[0]));
}

test('the library of this platform, inside the package', () => {
  assert.strictEqual(taskdrop.libraryPath(),
    path.join(path.dirname(require.resolve('taskdrop')), 'prebuilds',
      `${process.platform}-${process.arch}`, 'libtaskdrop.so.1'));
});
test('strings encoded, bytes unchanged, null and undefined empty', (folder) => {
  const r = saveFile(7, 'café €', Buffer.from('caf\xc3\xa9', 'latin1'), 0.5, 0, 0, 0, -1,
    folder, null);
  assert.strictEqual(r, Result.WRITTEN);
  assert.deepStrictEqual(onlyFile(folder),
    Buffer.from('7;café €;café;0.50000;0.00000;0.00000;0.000;-1;\r\n', 'utf8'));
});
test('the integer limits, as numbers and bigints', (folder) => {
  const r = saveFile(2147483647n, '', undefined, 1, 0.25, 0, 0, -2147483648, folder, '');
  assert.strictEqual(r, Result.WRITTEN);
  assert.deepStrictEqual(onlyFile(folder),
    Buffer.from('2147483647;;;1.00000;0.25000;0.00000;0.000;-2147483648;\r\n'));
});
test('a missing folder is FAILED', (folder) => {
  const missing = path.join(folder, 'missing');
  assert.strictEqual(saveFile(1, '', '', 0, 0, 0, 0, 0, missing, ''), Result.FAILED);
  assert.ok(!fs.existsSync(missing));
});
test('bad arguments throw and write nothing', (folder) => {
  const good = [7, 'a', 'b', 0.5, 0, 0, 0, -1, folder, 'z'];
  for (const [position, value, error] of cases) {
    const args = good.slice();
    args[position] = value;
    const what = `${NAMES[position]} = ${typeof value} ${String(value).replace('\0', '\\0')}`;
    assert.throws(() => saveFile(...args), (e) => {
      assert.strictEqual(e.constructor, error, `${what}: ${e}`);
      assert.ok(e.message.includes(NAMES[position]), `${what}: ${e.message}`);
      return true;
    }, what);
    assert.deepStrictEqual(fs.readdirSync(folder), [], what);
  }
  assert.throws(() => saveFile(...good.slice(0, 9)), TypeError);
  assert.deepStrictEqual(fs.readdirSync(folder), []);
});

console.log(failures === 0 ? `all passed (${cases.length} bad arguments)` : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
