// What was typed into a field between two of its values: the text that `after` has in place of
// `before`'s middle once their common start and end are set aside. Deleted characters count
// for nothing; an unchanged field gives the empty text.
export function typedBetween(before: string, after: string): string {
  let start = 0;
  while (start < before.length && start < after.length && before[start] === after[start]) start++;
  let end = 0;
  while (
    end < before.length - start &&
    end < after.length - start &&
    before[before.length - 1 - end] === after[after.length - 1 - end]
  ) {
    end++;
  }
  return after.slice(start, after.length - end);
}
