// The history's rows: only those in view (and a few around) are drawn. Every row is one line, so
// all rows of a kind are as tall as one drawn row of that kind, and a row's place is worked out
// from the row segments rather than measured: a reveal step or a scroll to any depth costs the
// same for ten rows as for a hundred thousand. The reveal steps stay: the list ends after the
// revealed rows, and its sentinel asks for the next step; End and Page Down reveal the rows they
// go to themselves.
import { Trash2 } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import type { HistoryItem } from '../../data/types';
import { countText } from '../../shared/germanNumbers';
import { clickableRowProps } from '../controls/clickableRow';
import { CopyButton } from '../controls/CopyButton';
import { lastAtMost, runsByGroup, type RevealedRows } from './historyRows';
import { revealForKey } from './revealForKey';
import './HistoryList.css';

/** Row heights in pixels; the first day has no gap above it. Replaced by the drawn rows' own. */
export interface RowSizes {
  firstDay: number;
  day: number;
  item: number;
}

// The rows' heights in Inter: where they hold, measuring the drawn rows moves none of them.
const FIRST_ESTIMATES: RowSizes = { firstDay: 23, day: 41, item: 59 };
const OVERSCAN_PX = 120;
const REVEAL_MARGIN = '400px 0px';

interface Placement {
  /** The top of each segment of rows. */
  tops: number[];
  height: number;
  rowTop(index: number): number;
  /** The row at a height, clamped to the rows there are. */
  rowAt(y: number): number;
}

function place(rows: RevealedRows, sizes: RowSizes): Placement {
  const { count, segmentRows, segmentItems } = rows;
  const tops: number[] = [];
  let height = 0;
  for (let s = 0; s < segmentRows.length; s++) {
    tops.push(height);
    if (segmentItems[s] >= 0) {
      const end = s + 1 < segmentRows.length ? segmentRows[s + 1] : count;
      height += (end - segmentRows[s]) * sizes.item;
    } else {
      height += segmentRows[s] === 0 ? sizes.firstDay : sizes.day;
    }
  }
  const rowTop = (index: number) => {
    const s = rows.segmentOf(index);
    return tops[s] + (index - segmentRows[s]) * sizes.item;
  };
  const rowAt = (y: number) => {
    if (count === 0) return -1;
    const s = lastAtMost(tops, y);
    if (segmentItems[s] < 0) return segmentRows[s];
    const end = s + 1 < segmentRows.length ? segmentRows[s + 1] : count;
    return Math.min(end - 1, segmentRows[s] + Math.max(0, Math.floor((y - tops[s]) / sizes.item)));
  };
  return { tops, height, rowTop, rowAt };
}

interface Viewport {
  top: number;
  height: number;
}

const rangeOf = (placement: Placement, { top, height }: Viewport): [number, number] => [
  placement.rowAt(top - OVERSCAN_PX),
  placement.rowAt(top + height + OVERSCAN_PX),
];

const NO_ROWS: [number, number] = [0, -1];

const sameSizes = (a: RowSizes, b: RowSizes) =>
  Math.abs(a.firstDay - b.firstDay) < 0.01 && Math.abs(a.day - b.day) < 0.01 && Math.abs(a.item - b.item) < 0.01;

interface Props {
  rows: RevealedRows;
  hasMore: boolean;
  loadMore: () => void;
  revealAll: () => void;
  /** A change scrolls the list back to the top (a new search). */
  scrollResetKey: unknown;
  onOpen: (item: HistoryItem) => void;
  onDelete: (item: HistoryItem) => void;
  /** Shown in place of rows (the empty states). */
  children?: ReactNode;
}

export function HistoryList({ rows, hasMore, loadMore, revealAll, scrollResetKey, onOpen, onDelete, children }: Props) {
  const list = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const [sizes, setSizes] = useState(FIRST_ESTIMATES);
  // Where the list is scrolled to, always current; the list is drawn again only when the drawn
  // rows change with it, not at every pixel. Unknown until the list is laid out: the first drawing
  // has no rows, and the layout effect draws them at the list's own height before the page is
  // painted, so no row is drawn only to be taken away by the next drawing.
  const viewport = useRef<Viewport | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const placement = useMemo(() => place(rows, sizes), [rows, sizes]);
  const [first, last] = viewport.current ? rangeOf(placement, viewport.current) : NO_ROWS;

  const placed = useRef(placement);
  placed.current = placement;
  const drawnRange = useRef([first, last]);
  drawnRange.current = [first, last];
  const follow = useCallback(() => {
    const element = list.current;
    if (!element) return;
    // The rows start at the list's top: the empty states, which sit above them, come without rows.
    const next = { top: element.scrollTop, height: element.clientHeight };
    const [c, d] = rangeOf(placed.current, next);
    viewport.current = next;
    // Drawn again only for rows that are not drawn yet: a list that turns shorter keeps its few
    // extra rows until the next drawing.
    const [a, b] = drawnRange.current;
    if (c < a || d > b) redraw();
  }, []);

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    follow();
    const observer = new ResizeObserver(follow);
    observer.observe(element);
    return () => observer.disconnect();
  }, [follow]);

  // The keys scroll what has the focus (or what was last pressed): a row scrolled out of view is
  // no longer drawn, and the focus it held would fall to the page, which does not scroll. So the
  // list itself takes the focus of a press between rows and of a row that goes away.
  const focusWithin = useRef(false);
  useLayoutEffect(() => {
    const element = list.current;
    if (!element || !focusWithin.current || element.contains(document.activeElement)) return;
    element.focus({ preventScroll: true });
  });

  // One drawn row of each kind gives the height of all. Read from the observer, after the
  // browser's own layout, never by forcing one; fonts that arrive later change it too.
  const rowObserver = useMemo(
    () =>
      new ResizeObserver((entries) => {
        const seen: Partial<RowSizes> = {};
        for (const entry of entries) {
          const kind = (entry.target as HTMLElement).dataset.size as keyof RowSizes | undefined;
          const size = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
          if (kind && seen[kind] === undefined && size > 0) seen[kind] = size;
        }
        setSizes((current) => {
          const next = { ...current, ...seen };
          return sameSizes(current, next) ? current : next;
        });
      }),
    [],
  );
  useEffect(() => () => rowObserver.disconnect(), [rowObserver]);
  const observeRow = useCallback(
    (element: HTMLDivElement | null) => {
      if (!element) return;
      rowObserver.observe(element);
      return () => rowObserver.unobserve(element);
    },
    [rowObserver],
  );

  // End goes to the last row of the whole list: once every row is revealed and placed, the list
  // is scrolled to its end. Page Down reveals the next step before its page scroll can stop at
  // the revealed end.
  const toEnd = useRef(false);
  useLayoutEffect(() => {
    const element = list.current;
    if (!toEnd.current || !element || hasMore) return;
    toEnd.current = false;
    element.scrollTop = element.scrollHeight;
    follow();
  });
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const element = list.current;
    if (!element || event.altKey || event.metaKey || event.shiftKey) return;
    const view = { top: element.scrollTop, height: element.clientHeight, revealedHeight: placement.height };
    const need = revealForKey(event.key, event.ctrlKey, view);
    if (need === 'all') {
      event.preventDefault();
      toEnd.current = true;
      if (hasMore) revealAll();
      else redraw();
    } else if (need === 'step' && hasMore) {
      loadMore();
    }
  };

  // A new search starts at the top. Left scrolled down, the shorter list would put the sentinel
  // in view at once and reveal the next step unasked.
  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = 0;
    follow();
  }, [scrollResetKey, follow]);

  useEffect(() => {
    if (!hasMore || !sentinel.current) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) loadMore();
      },
      { root: list.current, rootMargin: REVEAL_MARGIN },
    );
    observer.observe(sentinel.current);
    return () => observer.disconnect();
  }, [hasMore, loadMore, rows.count]);

  const drawn = [];
  for (let index = Math.max(0, first); index >= 0 && index <= last; index++) {
    const row = rows.row(index);
    drawn.push({ index, row, group: row.group, top: placement.rowTop(index) });
  }

  return (
    <div
      className="history-list scroll-area"
      ref={list}
      tabIndex={-1}
      onScroll={follow}
      onKeyDown={onKeyDown}
      onFocus={() => (focusWithin.current = true)}
      onBlur={(event) => (focusWithin.current = list.current?.contains(event.relatedTarget) ?? false)}
    >
      {children}
      <div className="history-list-body" ref={body} style={{ height: placement.height }}>
        {runsByGroup(drawn).map((run) => {
          const label = run[0].row.dateLabel;
          return (
            <section className="history-day" key={`day:${label}`} aria-label={label}>
              {run.map(({ index, row, top }) => (
                <div
                  key={row.key}
                  className={row.kind === 'day' ? 'history-list-row history-list-row--day' : 'history-list-row history-list-row--item'}
                  data-index={index}
                  data-size={row.kind === 'item' ? 'item' : index === 0 ? 'firstDay' : 'day'}
                  ref={observeRow}
                  style={{ transform: `translateY(${top}px)` }}
                >
                  {row.kind === 'day' ? (
                    <DayHeader dateLabel={row.dateLabel} count={row.count} />
                  ) : (
                    <ItemRow item={row.item} onOpen={onOpen} onDelete={onDelete} />
                  )}
                </div>
              ))}
            </section>
          );
        })}
      </div>
      {hasMore && <div ref={sentinel} className="reveal-sentinel" aria-hidden />}
    </div>
  );
}

// Each distinct number is formatted once: rows come and go by the dozen at every scroll step.
function countTexts(singular: string, plural: string): (count: number) => string {
  const made = new Map<number, string>();
  return (count) => {
    let text = made.get(count);
    if (text === undefined) {
      text = countText(count, singular, plural);
      made.set(count, text);
    }
    return text;
  };
}
const entriesText = countTexts('Eintrag', 'Einträge');
const wordsText = countTexts('Wort', 'Wörter');

const DayHeader = memo(function DayHeader({ dateLabel, count }: { dateLabel: string; count: number }) {
  return (
    <h2 className="history-group-header">
      <span>{dateLabel}</span>
      <span className="history-group-count">{entriesText(count)}</span>
    </h2>
  );
});

interface ItemRowProps {
  item: HistoryItem;
  onOpen: (item: HistoryItem) => void;
  onDelete: (item: HistoryItem) => void;
}

// Kept while the row stays drawn: a scroll step draws only the rows that come into view.
const ItemRow = memo(function ItemRow({ item, onOpen, onDelete }: ItemRowProps) {
  return (
    <div
      className="premium-row history-item"
      role="button"
      aria-label={`Text von ${item.timeLabel} öffnen`}
      {...clickableRowProps(() => onOpen(item))}
    >
      <time dateTime={item.timestamp}>{item.timeLabel}</time>
      <span className="history-preview">{item.text}</span>
      <span className="history-words">{wordsText(item.wordCount)}</span>
      <span className="row-actions">
        <button
          type="button"
          className="icon-button"
          aria-label={`Text von ${item.timeLabel} löschen`}
          onClick={(e) => {
            e.stopPropagation();
            onDelete(item);
          }}
        >
          <Trash2 size={15} aria-hidden />
        </button>
        <CopyButton text={item.text} ariaLabel={`Text von ${item.timeLabel} kopieren`} />
      </span>
    </div>
  );
});
