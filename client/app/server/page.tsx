export default function Page() {
  return <main>server</main>;
}
