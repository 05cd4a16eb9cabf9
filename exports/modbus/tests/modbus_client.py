#!/usr/bin/python3
"""Reads a Modbus TCP server with pymodbus, as a BMS would.

    modbus_client.py PORT REQUESTS

REQUESTS is a JSON list of {"unit": 1, "table": "input"|"holding"|"discrete"|
"coils"|"write", "address": 0, "count": 1}; a "write" writes the value 1 to
holding register `address`. Prints one JSON list: for each request
{"values": [...]}, {"exception": CODE} or {"error": "..."}.
"""
import json
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def main():
    port = int(sys.argv[1])
    requests = json.loads(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    if not client.connect():
        print(json.dumps([{"error": "cannot connect"}] * len(requests)))
        return 1
    out = []
    for r in requests:
        table, unit, address, count = r["table"], r["unit"], r["address"], r.get("count", 1)
        try:
            if table == "input":
                got = client.read_input_registers(address, count, slave=unit)
            elif table == "holding":
                got = client.read_holding_registers(address, count, slave=unit)
            elif table == "discrete":
                got = client.read_discrete_inputs(address, count, slave=unit)
            elif table == "coils":
                got = client.read_coils(address, count, slave=unit)
            elif table == "write":
                got = client.write_register(address, 1, slave=unit)
            else:
                raise ValueError(table)
        except Exception as e:  # the client's own failure, told to the test
            out.append({"error": "%s: %s" % (type(e).__name__, e)})
            continue
        if isinstance(got, ExceptionResponse):
            out.append({"exception": got.exception_code})
        elif got.isError():
            out.append({"error": str(got)})
        elif table in ("discrete", "coils"):
            out.append({"values": [1 if b else 0 for b in got.bits[:count]]})
        else:
            out.append({"values": list(got.registers)})
    client.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
