export default function Page() {
  return <main>stats</main>;
}
