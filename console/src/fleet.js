// The cars this console sees, from their status documents on every device
// topic, and the other operators it sees driving the car it drives.

// A warning about another operator stays up this long after their last
// command: long enough to read, short enough to clear once they stop.
export const OTHER_OPERATOR_WARNING_MS = 5000;
// A limit on how many cars are listed, so a flood of topics cannot grow the page.
export const MAX_CARS = 200;

export function createFleet() {
  const cars = new Map(); // topic -> { topic, id, lastSeen, position, online }
  let otherOperatorAt = -Infinity;

  return {
    status(topic, status, now) {
      if (!cars.has(topic) && cars.size >= MAX_CARS) return;
      const previous = cars.get(topic);
      cars.set(topic, {
        topic,
        id: status.id,
        lastSeen: now,
        position: status.position ?? previous?.position ?? null,
        online: true,
      });
    },

    // A car's link document: offline is its will. A car not listed yet is
    // left out: the list is of cars seen talking.
    link(topic, online) {
      const car = cars.get(topic);
      if (car) car.online = online;
    },

    // A motion command on the driven car's topic that this page did not send.
    foreignCommand(now) {
      otherOperatorAt = now;
    },

    otherOperatorActive(now) {
      return now - otherOperatorAt < OTHER_OPERATOR_WARNING_MS;
    },

    list() {
      return [...cars.values()].sort((a, b) => a.topic.localeCompare(b.topic));
    },
  };
}
