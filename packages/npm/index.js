'use strict';
// taskdrop for Node hosts: SaveFile through koffi, from the library built for
// this platform and processor (prebuilds/<platform>-<arch>/), nothing else.
// Every argument is checked before the call, so a bad one throws and nothing
// is written.

const fs = require('fs');
const path = require('path');

const Result = Object.freeze({ WRITTEN: 0, NAME_TAKEN: 1, FAILED: 2 });

const WINDOWS = process.platform === 'win32';
const NAMES = ['field1', 'field2', 'field3', 'field4', 'field5', 'field6', 'field7',
  'field8', 'folder', 'field9'];

function libraryPath() {
  const name = WINDOWS ? 'taskdrop.dll' : 'libtaskdrop.so.1';
  return path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, name);
}

function int32(name, value) {
  if (typeof value === 'bigint') {
    if (value < -2147483648n || value > 2147483647n) {
      throw new RangeError(`${name} is ${value}, not a 32-bit integer`);
    }
    return Number(value);
  }
  if (typeof value !== 'number') throw new TypeError(`${name} must be an integer, not ${typeof value}`);
  if (!Number.isInteger(value) || value < -2147483648 || value > 2147483647) {
    throw new RangeError(`${name} is ${value}, not a 32-bit integer`);
  }
  return value;
}

function real(name, value) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, not ${typeof value}`);
  return value;
}

// Windows: the process's ANSI code page, as the library reads its texts;
// what the code page cannot hold becomes its default character.
let ansi = null;
function toAnsi(text) {
  if (ansi === null) {
    const koffi = require('koffi');
    ansi = koffi.load('kernel32.dll').func(
      'int __stdcall WideCharToMultiByte(uint32_t page, uint32_t flags, const char16_t *text, ' +
      'int length, void *out, int size, void *fallback, void *used)');
  }
  const size = ansi(0, 0, text, -1, null, 0, null, null);
  const out = Buffer.alloc(Math.max(size, 1));
  if (size > 0) ansi(0, 0, text, -1, out, size, null, null);
  return out;
}

function text(name, value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string') {
    if (value.includes('\0')) throw new Error(`${name} holds a NUL character`);
    return WINDOWS ? toAnsi(value) : Buffer.from(value + '\0', 'utf8');
  }
  if (value instanceof Uint8Array) {  // bytes, passed unchanged
    if (value.includes(0)) throw new Error(`${name} holds a NUL byte`);
    return Buffer.concat([value, Buffer.alloc(1)]);
  }
  throw new TypeError(`${name} must be a string, a Uint8Array or null, not ${typeof value}`);
}

function load(file) {
  const koffi = require('koffi');
  // The 32-bit Windows DLL uses __stdcall; 32-bit Linux the one convention.
  const convention = WINDOWS && process.arch === 'ia32' ? '__stdcall ' : '';
  const save = koffi.load(file).func(`int32_t ${convention}SaveFile(int32_t, const char *, ` +
    'const char *, double, double, double, double, int32_t, const char *, const char *)');
  const checks = [int32, text, text, real, real, real, real, int32, text, text];
  return {
    saveFile(...args) {
      if (args.length !== 10) throw new TypeError(`saveFile takes 10 arguments, not ${args.length}`);
      return save(...args.map((value, i) => checks[i](NAMES[i], value)));
    },
  };
}

let own = null;
function saveFile(...args) {
  if (own === null) {
    const file = libraryPath();
    if (!fs.existsSync(file)) {
      throw new Error(`taskdrop has no library for ${process.platform}-${process.arch}`);
    }
    own = load(file);
  }
  return own.saveFile(...args);
}

module.exports = { Result, saveFile, load, libraryPath };
