export function HistoryView() {
  return (
    <section className="view history-view" aria-label="Verlauf">
      <h1>Verlauf</h1>
    </section>
  );
}
