/** A text: a string (UTF-8 on Linux, the ANSI code page on Windows), bytes passed unchanged, or null/undefined for an empty text. */
export type Text = string | Uint8Array | null | undefined;

/** What a call returns. */
export declare const Result: {
  /** The file was created, written and closed. */
  readonly WRITTEN: 0;
  /** A file already had the name; call again a little later. */
  readonly NAME_TAKEN: 1;
  /** A step failed (missing folder, no access, disk full). */
  readonly FAILED: 2;
};
export type Result = 0 | 1 | 2;

/**
 * Writes one task file into `folder`, which must exist. Throws, writing
 * nothing, for an integer outside 32 bits (RangeError), a text holding NUL
 * (Error), or a value of the wrong type (TypeError).
 */
export declare function saveFile(field1: number | bigint, field2: Text, field3: Text,
  field4: number, field5: number, field6: number, field7: number,
  field8: number | bigint, folder: Text, field9: Text): Result;

export interface Library {
  saveFile: typeof saveFile;
}

/** Loads the library at `path` instead of the package's own. */
export declare function load(path: string): Library;

/** The package's library for this platform and processor. */
export declare function libraryPath(): string;
