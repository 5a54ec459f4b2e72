#!/usr/bin/python3
"""The bench's CPU baseline: the car's command relay written the plain way.

paho-mqtt and pyserial, the same command envelope, frames, watchdog and
status heartbeat as the daemon, one trace line per command. It reads the
daemon's DUNECRAWL_ settings, so the bench runs it exactly as it runs the
daemon. A baseline, not a product: no grace window, GPS or viewer.
"""
import json
import os
import sys
import threading
import time

import paho.mqtt.client as mqtt
import serial

TOPIC = os.environ.get("DUNECRAWL_DEVICE_ID", "dunecrawl0005")
control = serial.Serial(os.environ.get("DUNECRAWL_CONTROL_PORT", "/dev/ttyS3"), 9600)
lock = threading.Lock()
state = {"code": None, "type": 0, "ticks": 0}


def write_frame(second, third, fourth):
    control.write(bytes([0xAA, second & 0xFF, third & 0xFF, fourth & 0xFF, 0xFE]))


def on_message(client, userdata, message):
    try:
        doc = json.loads(message.payload)
    except ValueError:
        return
    head = doc.get("head") if isinstance(doc, dict) else None
    body = doc.get("body") if isinstance(doc, dict) else None
    if not isinstance(head, dict) or not isinstance(body, dict):
        return
    code = head.get("message_type")
    if not isinstance(code, (int, float)) or "pwm_ctrl" not in body or "pin_setctrl" not in body:
        return
    code = int(code)
    pwm, pin = body["pwm_ctrl"], body["pin_setctrl"]
    frame = None
    with lock:
        state["code"] = code
        if code == 3 and isinstance(pwm, dict):
            kind, mode, val = pwm.get("type", 0), pwm.get("mode", 0), pwm.get("val", 0)
            frame = (kind, mode, val if kind == 3 else val * 3 // 4)
            state["type"], state["ticks"] = kind, 0
        elif code == 4 and isinstance(pin, dict):
            frame = (0xEE, pin.get("pin", 0), pin.get("val", 0))
            state["ticks"] = 0
    if frame:
        write_frame(*frame)
    # One write per line, as a line-buffered stdout would do it (print()
    # writes the line feed apart).
    sys.stdout.write("message_type: %d frame %s\n" % (code, frame))
    sys.stdout.flush()


def watchdog():
    """Stop frames every 100 ms once no command came for 2.1 s."""
    while True:
        with lock:
            if state["type"] == 3:
                state["ticks"] = 0
        time.sleep(0.1)
        with lock:
            state["ticks"] = min(state["ticks"] + 1, 21)
            tripped, code, kind = state["ticks"] > 20, state["code"], state["type"]
        if tripped and code in (3, 4):
            for channel, value in ((1, 0), (2, 0), (3, 0), (4, 0), (5, 15)):
                write_frame(kind if code == 3 else 0xEE, channel, value)


def heartbeat(client):
    """A status document every 3 s, on the topic the relay listens to."""
    while True:
        doc = {"body": {"ip": "", "ID": TOPIC, "N": "", "E": ""}, "head": {"message_type": 1}}
        client.publish(TOPIC, json.dumps(doc, separators=(",", ":")))
        time.sleep(3)


client = mqtt.Client(client_id=TOPIC + "-relay", protocol=mqtt.MQTTv5)
client.on_connect = lambda c, userdata, flags, reason, properties=None: c.subscribe(TOPIC)
client.on_message = on_message
client.connect(os.environ["DUNECRAWL_BROKER_HOST"], int(os.environ.get("DUNECRAWL_BROKER_PORT", "1883")), 60)
threading.Thread(target=watchdog, daemon=True).start()
threading.Thread(target=heartbeat, args=(client,), daemon=True).start()
client.loop_forever()
