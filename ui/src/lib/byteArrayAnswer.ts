// Reading a command answer that carries message bodies. The back end writes a body's bytes as a
// JSON array with a number per byte, so a 10 MiB body is some 35 MB of text; parsed as a JSON tree
// that becomes ten million numbers on the heap. Here the answer's UTF-8 bytes are scanned as they
// arrive: every array under a "bytes" key goes straight into a Uint8Array, and only the rest of
// the answer (the event's head, its headers ...) is kept and parsed with JSON.parse.

/** Stands for a byte array in the text handed to JSON.parse; no body record holds such a key. */
const SLOT_KEY = '\u0000byte array';

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const COMMA = 0x2c;
const ZERO = 0x30;
const NINE = 0x39;
const KEY = [0x62, 0x79, 0x74, 0x65, 0x73]; // bytes

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

/** A byte buffer that grows as it is written. */
class Bytes {
  data = new Uint8Array(1024);
  length = 0;

  private room(extra: number) {
    if (this.length + extra <= this.data.length) return;
    const grown = new Uint8Array(Math.max(this.data.length * 2, this.length + extra));
    grown.set(this.data.subarray(0, this.length));
    this.data = grown;
  }

  push(byte: number) {
    if (this.length === this.data.length) this.room(1);
    this.data[this.length++] = byte;
  }

  append(bytes: Uint8Array) {
    this.room(bytes.length);
    this.data.set(bytes, this.length);
    this.length += bytes.length;
  }

  appendText(text: string) {
    for (let i = 0; i < text.length; i++) this.push(text.charCodeAt(i));
  }

  take(): Uint8Array {
    return this.data.slice(0, this.length);
  }
}

// Where the scan is: in the text between tokens, inside a string (just after a backslash or not),
// after the string "bytes" (before its colon, or after the colon before its value), or in a byte
// array (where a value may start, in a number, or after one).
const enum At {
  Text,
  String,
  Escape,
  AfterKey,
  AfterColon,
  ValueStart,
  Number,
  AfterNumber,
}

/**
 * Reads one answer fed in pieces (`push`), then gives its value (`finish`), with every array of
 * whole numbers 0-255 under a "bytes" key as a Uint8Array. An array that holds anything else goes
 * to JSON.parse as it was; text that is not JSON makes `finish` throw as JSON.parse does.
 */
export class ByteArrayAnswerReader {
  private rest = new Bytes(); // the answer without its byte arrays
  private arrays: Uint8Array[] = [];
  private array = new Bytes();
  private at = At.Text;
  private stringStart = 0; // where the current string's text begins in `rest`
  private value = 0; // the number being read, not yet in `array`
  private afterComma = false;
  private decoder = new TextDecoder();

  push(chunk: Uint8Array) {
    const rest = this.rest;
    let from = 0; // start of the run of `chunk` that goes to `rest` unchanged
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk[i];
      switch (this.at) {
        case At.Text:
          if (c === QUOTE) {
            this.at = At.String;
            this.stringStart = rest.length + (i - from) + 1;
          }
          break;
        case At.String:
          if (c === BACKSLASH) this.at = At.Escape;
          else if (c === QUOTE) {
            rest.append(chunk.subarray(from, i));
            from = i;
            this.at = this.stringIsKey() ? At.AfterKey : At.Text;
          }
          break;
        case At.Escape:
          this.at = At.String;
          break;
        case At.AfterKey:
          if (c === COLON) this.at = At.AfterColon;
          else if (!isSpace(c)) {
            this.at = At.Text;
            i--; // read again as text
          }
          break;
        case At.AfterColon:
          if (c === OPEN_BRACKET) {
            rest.append(chunk.subarray(from, i));
            from = i + 1;
            this.at = At.ValueStart;
            this.array.length = 0;
            this.afterComma = false;
          } else if (!isSpace(c)) {
            this.at = At.Text;
            i--;
          }
          break;
        default:
          // In a byte array, none of which goes to `rest` unless it turns out not to be one.
          if (this.arrayByte(c)) {
            from = i + 1;
          } else if ((this.at as At) === At.Text) {
            from = i; // given back: this character is read again as text
            i--;
          }
      }
    }
    if (this.at < At.ValueStart) rest.append(chunk.subarray(from));
  }

  finish(): unknown {
    if (this.at >= At.ValueStart) this.giveBackArray();
    const value = JSON.parse(this.decoder.decode(this.rest.take()));
    return this.arrays.length === 0 ? value : fillSlots(value, this.arrays);
  }

  /** Whether the string that just closed (its text in `rest` from `stringStart`) is "bytes". */
  private stringIsKey(): boolean {
    const rest = this.rest;
    if (rest.length - this.stringStart !== KEY.length) return false;
    for (let k = 0; k < KEY.length; k++) if (rest.data[this.stringStart + k] !== KEY[k]) return false;
    return true;
  }

  /**
   * One character of a byte array. True when it closed the array; false otherwise, with the scan
   * back at text when the array cannot be one of bytes.
   */
  private arrayByte(c: number): boolean {
    if (c >= ZERO && c <= NINE) {
      const digit = c - ZERO;
      if (this.at === At.ValueStart) {
        this.value = digit;
        this.at = At.Number;
      } else if (this.at === At.Number && this.value !== 0 && this.value * 10 + digit <= 255) {
        this.value = this.value * 10 + digit;
      } else {
        this.giveBackArray(); // a leading zero, a number past 255, or two numbers without a comma
      }
      return false;
    }
    if (isSpace(c)) {
      if (this.at === At.Number) this.at = At.AfterNumber;
      return false;
    }
    const hasValue = this.at === At.Number || this.at === At.AfterNumber;
    if (c === COMMA && hasValue) {
      this.array.push(this.value);
      this.at = At.ValueStart;
      this.afterComma = true;
      return false;
    }
    if (c === CLOSE_BRACKET && (hasValue || !this.afterComma)) {
      if (hasValue) this.array.push(this.value);
      this.rest.appendText(`{${JSON.stringify(SLOT_KEY)}:${this.arrays.length}}`);
      this.arrays.push(this.array.take());
      this.at = At.Text;
      return true;
    }
    this.giveBackArray();
    return false;
  }

  /**
   * The array read so far goes back into `rest` as the text it was (white space only where it
   * separates), for JSON.parse to read or refuse; the scan goes on as text.
   */
  private giveBackArray() {
    const numbers = Array.from(this.array.data.subarray(0, this.array.length));
    let text = `[${numbers.join(',')}`;
    if (this.at === At.Number || this.at === At.AfterNumber) {
      text += `${numbers.length > 0 ? ',' : ''}${this.value}${this.at === At.AfterNumber ? ' ' : ''}`;
    } else if (this.afterComma) {
      text += ',';
    }
    this.rest.appendText(text);
    this.array.length = 0;
    this.at = At.Text;
  }
}

/** Puts each byte array back where its slot stands in the parsed value. */
function fillSlots(value: unknown, arrays: Uint8Array[]): unknown {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const item = value[i];
      if (item !== null && typeof item === 'object') value[i] = fillSlots(item, arrays);
    }
    return value;
  }
  const record = value as Record<string, unknown>;
  if (SLOT_KEY in record) return arrays[record[SLOT_KEY] as number];
  for (const key of Object.keys(record)) {
    const item = record[key];
    if (item !== null && typeof item === 'object') record[key] = fillSlots(item, arrays);
  }
  return record;
}

const encoder = new TextEncoder();

/** The value of a whole answer text, byte arrays as Uint8Arrays (see `ByteArrayAnswerReader`). */
export function parseAnswerWithByteArrays(text: string): unknown {
  const reader = new ByteArrayAnswerReader();
  reader.push(encoder.encode(text));
  return reader.finish();
}
