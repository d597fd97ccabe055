// The place of a view that a later version of this build brings.
export function Unavailable({name, children}: {name: string; children?: React.ReactNode}) {
  return (
    <section className="unavailable" aria-label={name}>
      <h2>{name}</h2>
      <p>{name} is not part of this build yet.</p>
      {children}
    </section>
  );
}
