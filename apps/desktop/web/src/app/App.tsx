// Placeholder until the window frame and views land.
export function App() {
  return <div className="p-6 text-text">RUROV</div>;
}
