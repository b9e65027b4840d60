import { describe, expect, it } from 'vitest';
import {
  formatPrice,
  formatQuantity,
  formatSigned,
  formatSignedValue,
  formatSize,
  roundPrice,
} from './formats';

type Row = [number | null | undefined, string];

describe('formatPrice', () => {
  it.each<Row>([
    [undefined, '--'],
    [null, '--'],
    [0, '0.00'],
    [150.25, '150.25'],
    [7, '7.00'],
    [10.1 - 0.05, '10.05'],
    [2.675, '2.68'], // stored as 2.67499..., read as 2.675
    [1.005, '1.01'],
    [-3.456, '-3.46'],
    [-0.001, '0.00'],
    [1234567.891, '1234567.89'],
  ])('%s -> %s', (v, text) => expect(formatPrice(v)).toBe(text));
});

describe('formatSize', () => {
  it.each<Row>([
    [undefined, '--'],
    [null, '--'],
    [0, '--'],
    [1, '1'],
    [999, '999'],
    [42.4, '42'],
    [42.5, '43'],
    [1000, '1.0K'],
    [1049, '1.0K'],
    [1050, '1.1K'],
    [25_400, '25.4K'],
    [999_999, '1000.0K'],
    [1_000_000, '1.00M'],
    [12_345_678, '12.35M'],
  ])('%s -> %s', (v, text) => expect(formatSize(v)).toBe(text));
});

describe('formatSigned and formatSignedValue', () => {
  it.each<Row>([
    [undefined, '--'],
    [null, '--'],
    [0, '+0.00'],
    [12.5, '+12.50'],
    [-12.5, '-12.50'],
    [0.005, '+0.01'],
    [-0.005, '-0.01'],
  ])('%s -> %s', (v, text) => expect(formatSigned(v)).toBe(text));

  it.each([
    [0, '+0.00'],
    [3.14159, '+3.14'],
    [-100, '-100.00'],
  ])('value %s -> %s', (v, text) => expect(formatSignedValue(v)).toBe(text));
});

describe('formatQuantity', () => {
  it.each<Row>([
    [undefined, '--'],
    [null, '--'],
    [0, '0'],
    [100, '100'],
    [-25, '-25'],
    [0.5, '0.50'],
    [12.345, '12.35'],
  ])('%s -> %s', (v, text) => expect(formatQuantity(v)).toBe(text));
});

describe('roundPrice', () => {
  it.each([
    [10.1 - 0.05, 10.05],
    [0.1 + 0.2, 0.3],
    [99.99 + 0.05, 100.04],
    [1.005, 1.01],
    [-1.005, -1.01],
    [150, 150],
    [1e-7, 0],
  ])('%s -> %s', (v, r) => expect(roundPrice(v)).toBe(r));

  it.each([
    // price, tick size, sent
    [0.12345, undefined, 0.1235],
    [0.99996, undefined, 1],
    [1.23456, null, 1.23],
    [10.1 - 0.05, 0.01, 10.05],
    [10.07, 0.05, 10.05],
    [10.08, 0.05, 10.1],
    [2.0031, 0.005, 2.005],
    [101.3, 0.25, 101.25],
    [0.00012, 0.0001, 0.0001],
    [10.123, 0, 10.12],
    [10.123, -1, 10.12],
  ])('%s on tick %s -> %s', (v, tick, r) => expect(roundPrice(v, tick)).toBe(r));
});
