// The history's rows: only those in view (and a few around) are drawn, placed by their measured
// heights, so a list of tens of thousands scrolls as lightly as a short one. The reveal steps
// stay: the list ends after the revealed rows, and its sentinel asks for the next step.
import { Trash2 } from 'lucide-react';
import { measureElement, useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import type { HistoryItem } from '../../data/types';
import { countText } from '../../shared/germanNumbers';
import { clickableRowProps } from '../controls/clickableRow';
import { CopyButton } from '../controls/CopyButton';
import { runsByDay, type HistoryRow, type RevealedRows } from './historyRows';
import './HistoryList.css';

// Until a row of the kind has been measured; after that, rows not yet drawn are taken to be as
// tall as the last one measured (every row is one line), so the list's height, the scroll bar
// and a jump to the end are right before the rows are drawn.
const FIRST_ESTIMATES = { day: 44, item: 59 };
const OVERSCAN_ROWS = 8;
const REVEAL_MARGIN = '400px 0px';

interface Props {
  rows: RevealedRows;
  hasMore: boolean;
  loadMore: () => void;
  /** A change scrolls the list back to the top (a new search). */
  scrollResetKey: unknown;
  onOpen: (item: HistoryItem) => void;
  onDelete: (item: HistoryItem) => void;
  /** Shown in place of rows (the empty states). */
  children?: ReactNode;
}

export function HistoryList({ rows, hasMore, loadMore, scrollResetKey, onOpen, onDelete, children }: Props) {
  const list = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const typicalSize = useRef({ ...FIRST_ESTIMATES });
  // Stable between renders: a new function makes the virtualizer place every row again.
  const estimateSize = useCallback((index: number) => typicalSize.current[rows.kindOf(index)], [rows]);
  const getItemKey = useCallback((index: number) => rows.keyOf(index), [rows]);
  const measure = useCallback(
    (element: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, Element>) => {
      const size = measureElement(element, entry, instance);
      const index = instance.indexFromElement(element);
      // The first day has no gap above it.
      if (index > 0 && index < rows.count) typicalSize.current[rows.kindOf(index)] = size;
      return size;
    },
    [rows],
  );
  const virtualizer = useVirtualizer({
    count: rows.count,
    getScrollElement: () => list.current,
    estimateSize,
    measureElement: measure,
    getItemKey,
    overscan: OVERSCAN_ROWS,
  });

  // A new search starts at the top. Left scrolled down, the shorter list would put the sentinel
  // in view at once and reveal the next step unasked.
  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [scrollResetKey]);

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

  const drawn = virtualizer.getVirtualItems().map((virtual) => {
    const row = rows.row(virtual.index);
    return { virtual, row, day: row.day };
  });

  return (
    <div className="history-list scroll-area" ref={list}>
      {children}
      <div className="history-list-body" style={{ height: virtualizer.getTotalSize() }}>
        {runsByDay(drawn).map((run) => {
          const label = run[0].row.dateLabel;
          return (
            <section className="history-day" key={`day:${label}`} aria-label={label}>
              {run.map(({ virtual, row }) => (
                <div
                  key={virtual.key}
                  className={row.kind === 'day' ? 'history-list-row history-list-row--day' : 'history-list-row'}
                  data-index={virtual.index}
                  ref={virtualizer.measureElement}
                  style={{ transform: `translateY(${virtual.start}px)` }}
                >
                  <Row row={row} onOpen={onOpen} onDelete={onDelete} />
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

interface RowProps {
  row: HistoryRow;
  onOpen: (item: HistoryItem) => void;
  onDelete: (item: HistoryItem) => void;
}

function Row({ row, onOpen, onDelete }: RowProps) {
  if (row.kind === 'day') {
    return (
      <h2 className="history-group-header">
        <span>{row.dateLabel}</span>
        <span className="history-group-count">{countText(row.count, 'Eintrag', 'Einträge')}</span>
      </h2>
    );
  }
  const { item } = row;
  return (
    <div
      className="premium-row history-item"
      role="button"
      aria-label={`Text von ${item.timeLabel} öffnen`}
      {...clickableRowProps(() => onOpen(item))}
    >
      <time dateTime={item.timestamp}>{item.timeLabel}</time>
      <span className="history-preview">{item.text}</span>
      <span className="history-words">{countText(item.wordCount, 'Wort', 'Wörter')}</span>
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
}
