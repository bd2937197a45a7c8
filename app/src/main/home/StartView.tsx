export function StartView({ welcomeIntro }: { welcomeIntro: boolean }) {
  return (
    <section className="view home-view" aria-label="Start">
      <h1 className={welcomeIntro ? "home-greeting home-greeting--intro" : "home-greeting"}>Willkommen</h1>
    </section>
  );
}
