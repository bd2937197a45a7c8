export function VocabularyView() {
  return (
    <section className="view vocabulary-view" aria-label="Wörterbuch">
      <h1>Wörterbuch</h1>
    </section>
  );
}
