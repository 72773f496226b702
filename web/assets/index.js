// The minimal interface: says where it runs until the full interface is built.
const root = document.getElementById("root");
if (root) {
  const heading = document.createElement("h1");
  heading.textContent = "Tovemar";
  root.appendChild(heading);
}
