export default function Page() {
  return <main>splash</main>;
}
