#!/usr/bin/env node
// A zmodem.js peer on standard input and output (the line).
//
//   peer.js send FILE...     offer the files to the receiver at the other end
//   peer.js receive DIR      take what the sender offers into DIR
//
// Exits 0 when the session ended well, 1 otherwise; says why on stderr.
"use strict";

const fs = require("fs");
const path = require("path");
const Zmodem = require("zmodem.js");

const [mode, ...args] = process.argv.slice(2);
const CHUNK = 8192;

function fail(why) {
    process.stderr.write(`zmodemjs peer: ${why}\n`);
    process.exit(1);
}

if (process.stdin.isTTY) process.stdin.setRawMode(true);

function write(octets) {
    process.stdout.write(Buffer.from(octets));
}

async function sendFiles(session, files) {
    let left = files.reduce((n, f) => n + fs.statSync(f).size, 0);
    for (let i = 0; i < files.length; ++i) {
        const file = files[i];
        const st = fs.statSync(file);
        const xfer = await session.send_offer({
            name: path.basename(file),
            size: st.size,
            mtime: st.mtime,
            files_remaining: files.length - i,
            bytes_remaining: left,
        });
        left -= st.size;
        if (!xfer) continue;  // skipped
        const data = fs.readFileSync(file);
        for (let at = xfer.get_offset(); at < data.length; at += CHUNK) {
            xfer.send(data.subarray(at, Math.min(at + CHUNK, data.length)));
            // Let the line drain now and then.
            if (process.stdout.writableLength > 1 << 20) {
                await new Promise((resolve) => process.stdout.once("drain", resolve));
            }
        }
        await xfer.end();
    }
    await session.close();
}

function receiveFiles(session, dir) {
    return new Promise((resolve, reject) => {
        session.on("offer", (offer) => {
            const details = offer.get_details();
            const target = path.join(dir, path.basename(details.name));
            const fd = fs.openSync(target, "w");
            offer.accept({ on_input: (payload) => fs.writeSync(fd, Buffer.from(payload)) }).then(() => {
                fs.closeSync(fd);
                if (details.mtime) fs.utimesSync(target, details.mtime, details.mtime);
            }, reject);
        });
        session.on("session_end", resolve);
        session.start();
    });
}

let done = false;
const sentry = new Zmodem.Sentry({
    to_terminal() {},
    sender: write,
    on_retract() {},
    on_detect(detection) {
        clearTimeout(waiting);
        const session = detection.confirm();
        let work;
        if (session.type === "send") {
            if (mode !== "send") fail("the other end wants to receive");
            work = sendFiles(session, args);
        } else {
            if (mode !== "receive") fail("the other end wants to send");
            work = receiveFiles(session, args[0]);
        }
        work.then(() => {
            done = true;
            // Give the last bytes time to reach the line.
            process.stdout.write("", () => setTimeout(() => process.exit(0), 200));
        }, (e) => fail(`session failed: ${e && e.message ? e.message : e}`));
    },
});

process.stdin.on("data", (chunk) => {
    try {
        sentry.consume(chunk);
    } catch (e) {
        fail(`protocol error: ${e && e.message ? e.message : e}`);
    }
});
process.stdin.on("end", () => {
    if (!done) fail("the line closed before the session ended");
});
const waiting = setTimeout(() => fail("no session within 60 seconds"), 60000);
