// The fleet table. Rows are updated in place rather than rebuilt, so a
// "Drive" button is never swapped out from under the operator's click.

const positionText = (p) => (p ? `${p.lat.toFixed(5)}, ${p.lon.toFixed(5)}` : 'no fix');

export function createFleetView(tbody, onDrive) {
  const rows = new Map(); // topic -> { row, name, seen, position, button }

  function addRow(topic) {
    const row = document.createElement('tr');
    const [name, seen, position, action] = [0, 1, 2, 3].map(() => row.insertCell());
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Drive';
    button.addEventListener('click', () => onDrive(topic));
    action.append(button);
    const entry = { row, name, seen, position, button };
    rows.set(topic, entry);
    return entry;
  }

  return {
    render(cars, drivenTopic, nowMs) {
      cars.forEach((car, index) => {
        const entry = rows.get(car.topic) ?? addRow(car.topic);
        entry.name.textContent = car.id === car.topic ? car.topic : `${car.topic} (${car.id})`;
        const ago = `${Math.round((nowMs - car.lastSeen) / 1000)} s ago`;
        entry.seen.textContent = car.online ? ago : `offline (${ago})`;
        entry.position.textContent = positionText(car.position);
        entry.row.classList.toggle('driven', car.topic === drivenTopic);
        entry.button.hidden = car.topic === drivenTopic;
        if (tbody.children[index] !== entry.row) tbody.insertBefore(entry.row, tbody.children[index] ?? null);
      });
    },
  };
}
