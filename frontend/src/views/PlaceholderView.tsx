// A screen whose content is still to come says so plainly.

interface Props {
  title: string;
  description: string;
}

export function PlaceholderView({ title, description }: Props) {
  return (
    <section className="view placeholder" aria-label={title}>
      <div className="card placeholder-card">
        <span className="pill">尚未开放</span>
        <h2>{title}</h2>
        <p>{description}</p>
      </div>
    </section>
  );
}
